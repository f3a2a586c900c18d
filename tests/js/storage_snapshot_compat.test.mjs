// Snapshots across versions of the script: one made by 0.2.1 (a fixture file
// and the 0.2.1 script itself) restores with this one, and the reverse; with
// the engine's own base64 and with the script's; and stores larger than one
// read batch.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  makePage, install, newPage, createDb, getRecords, rawState, seedEveryKind, studyText, PREVIOUS_SCRIPT,
} from './helpers/snapshot_env.mjs';

const FIXTURE = readFileSync(new URL('./fixtures/snapshot-0.2.1.json', import.meta.url), 'utf8');

const pageWith = (script) => {
  const page = makePage();
  install(page, undefined, script);
  return page;
};
const previousPage = () => pageWith(PREVIOUS_SCRIPT);

// The same text but for the capture time; a difference is shown where it
// starts, as the texts are long.
function sameText(a, b) {
  [a, b] = [a, b].map((t) => t.replace(/"createdAt":"[^"]*"/, ''));
  let i = 0;
  while (i < a.length && a[i] === b[i]) i++;
  assert.equal(a.slice(i - 80, i + 80), b.slice(i - 80, i + 80), `the texts part at ${i}`);
  assert.equal(a.length, b.length);
}

// A view comes back over a buffer of its own: compare what it views. Dates
// by their time value, as the assertions find no two invalid dates equal.
function viewed(v) {
  if (ArrayBuffer.isView(v)) return { view: v.constructor.name, bytes: [...new Uint8Array(v.buffer, v.byteOffset, v.byteLength)] };
  if (v instanceof Date) return { date: String(v.getTime()) };
  if (Array.isArray(v)) return v.map(viewed);
  if (v === null || typeof v !== 'object' || v instanceof ArrayBuffer) return v;
  if (v instanceof Map) return new Map([...v].map(([k, x]) => [viewed(k), viewed(x)]));
  if (v instanceof Set) return new Set([...v].map(viewed));
  const out = Object.create(Object.getPrototypeOf(v));
  for (const k of Object.keys(v)) Object.defineProperty(out, k, { value: viewed(v[k]), enumerable: true, writable: true, configurable: true });
  return out;
}
const stateOf = async (page) => viewed(await rawState(page));

// What a restore onto another device must bring back: every database but the
// paid one, every local key but the login ones; the study data without the
// source's private history.
async function portable(page) {
  const state = await stateOf(page);
  delete state.databases['talvenko-paid-v1'];
  for (const k of Object.keys(state.localStorage)) if (/^(sb-|tvk-desktop-auth-)/.test(k)) delete state.localStorage[k];
  const study = JSON.parse(state.localStorage['talvenko-study-v1']);
  delete study.privateHistoryV1;
  state.localStorage['talvenko-study-v1'] = JSON.stringify(study);
  state.databases['talvenko-study-v2'].stores.ledger.records[1][1] = state.localStorage['talvenko-study-v1'];
  return state;
}

async function restoreOnto(page, text) {
  const api = page.TvkStorageSnapshot;
  const target = api.parse(text);
  const untouched = JSON.parse(text);
  const result = await api.restoreWithRollback(target, { pre: await api.dump() });
  assert.deepEqual(target, untouched, 'the snapshot handed in is left as it was');
  return result;
}

// Stand-ins for Uint8Array.prototype.toBase64 and Uint8Array.fromBase64,
// which Node 20 lacks: strict like the engine's, and counting their calls.
const builtins = { encoded: 0, decoded: 0 };
function addBuiltinBase64() {
  Object.defineProperty(Uint8Array.prototype, 'toBase64', {
    configurable: true, writable: true,
    value() { builtins.encoded++; return Buffer.from(this.buffer, this.byteOffset, this.byteLength).toString('base64'); },
  });
  Object.defineProperty(Uint8Array, 'fromBase64', {
    configurable: true, writable: true,
    value(text) {
      if (typeof text !== 'string') throw new TypeError('not a string');
      const plain = text.replace(/[\t\n\f\r ]/g, '');
      if (!/^[A-Za-z0-9+/]*={0,2}$/.test(plain) || plain.replace(/=+$/, '').length % 4 === 1) throw new SyntaxError('not base64');
      builtins.decoded++;
      return new Uint8Array(Buffer.from(plain, 'base64'));
    },
  });
  return removeBuiltinBase64;
}
function removeBuiltinBase64() {
  const saved = [Object.getOwnPropertyDescriptor(Uint8Array.prototype, 'toBase64'), Object.getOwnPropertyDescriptor(Uint8Array, 'fromBase64')];
  delete Uint8Array.prototype.toBase64;
  delete Uint8Array.fromBase64;
  return () => {
    if (saved[0]) Object.defineProperty(Uint8Array.prototype, 'toBase64', saved[0]); else delete Uint8Array.prototype.toBase64;
    if (saved[1]) Object.defineProperty(Uint8Array, 'fromBase64', saved[1]); else delete Uint8Array.fromBase64;
  };
}

describe('snapshots across versions', () => {
  for (const [name, arrange, builtin] of [['script base64', removeBuiltinBase64, false], ['built-in base64', addBuiltinBase64, true]]) {
    test(`with ${name}`, async (t) => {
      const restoreGlobals = arrange();
      builtins.encoded = builtins.decoded = 0;
      try {
        // The script reads the engine's facilities when it is installed.
        const source = newPage();
        await seedEveryKind(source);
        const want = await portable(source);
        const text = JSON.stringify(await source.TvkStorageSnapshot.dump());

        await t.test('this version writes what 0.2.1 wrote', () => sameText(text, FIXTURE));

        await t.test('a 0.2.1 snapshot restores with this version', async () => {
          const dest = newPage();
          dest.localStorage.setItem('theme', 'light');
          assert.deepEqual(await restoreOnto(dest, FIXTURE), {
            ok: true, rolledBack: false, mode: 'restore', studyDeviceRotated: false,
            counts: { localStorage: 6, records: 97, databases: 3 },
          });
          assert.deepEqual(await stateOf(dest), want);
          assert.deepEqual((await dest.TvkStorageSnapshot.dump()).manifest, JSON.parse(FIXTURE).manifest);
        });

        await t.test('a snapshot of this version restores with 0.2.1', async () => {
          const dest = previousPage();
          assert.equal((await restoreOnto(dest, text)).ok, true);
          assert.deepEqual(await stateOf(dest), want);
        });

        assert.equal(builtins.encoded > 0 && builtins.decoded > 0, builtin, JSON.stringify(builtins));
      } finally {
        restoreGlobals();
      }
    });
  }

  test('an older snapshot that still carries private history: restore and transfer', async (t) => {
    // Made by 0.2.1 on a device where the history was in the ledger and in
    // local storage, as an older version of the site left it.
    const maker = previousPage();
    const api = maker.TvkStorageSnapshot;
    const old = JSON.parse(FIXTURE);
    old.localStorage['talvenko-study-v1'] = studyText();
    const study = old.indexedDB.find((d) => d.name === 'talvenko-study-v2');
    study.stores.find((s) => s.name === 'ledger').records[1][1] = studyText();
    old.manifest = await api.manifest(old);
    const text = JSON.stringify(old);
    for (const mode of ['restore', 'transfer']) {
      await t.test(mode, async () => {
        const dest = newPage();
        const mine = JSON.stringify({ privateHistoryV1: ['mine'] });
        dest.localStorage.setItem('talvenko-study-v1', mine);
        const dapi = dest.TvkStorageSnapshot;
        const target = dapi.parse(text);
        const result = await dapi.restoreWithRollback(target, { mode, pre: await dapi.dump() });
        assert.equal(result.ok, true, JSON.stringify(result));
        assert.deepEqual(target, JSON.parse(text));
        const local = JSON.parse(dest.localStorage.getItem('talvenko-study-v1'));
        const [, ledger] = (await getRecords(dest.indexedDB, 'talvenko-study-v2', 'ledger')).find((r) => r[0] === 'talvenko-study-v1');
        assert.deepEqual(local.privateHistoryV1, ['mine']);
        assert.deepEqual(JSON.parse(ledger).privateHistoryV1, ['mine']);
        assert.equal(local.autoLocalV2.deviceId === 'old-device-id', mode === 'restore');
      });
    }
  });
});

describe('stores larger than one read batch', () => {
  // Keys of every kind, in key order across the batch boundaries.
  const KINDS = [(i) => i - 15000, (i) => new Date(i), (i) => `k${String(i).padStart(6, '0')}`, (i) => [i % 3, i]];
  const ROWS = 20001;

  test('are read whole, in key order, as 0.2.1 read them', async () => {
    const page = newPage();
    const records = Array.from({ length: ROWS }, (_, i) => [KINDS[i % 4](i), { n: i, tags: ['t' + (i % 5)] }]);
    await createDb(page.indexedDB, 'big', 1, { s: { records } });
    const snap = await page.TvkStorageSnapshot.dump();
    const stored = await getRecords(page.indexedDB, 'big', 's');
    assert.equal(snap.indexedDB[0].stores[0].records.length, ROWS);
    assert.deepEqual(snap.indexedDB[0].stores[0].records.map((r) => r[1].n), stored.map((r) => r[1].n));
    const before = makePage({ idb: page.indexedDB });
    install(before, undefined, PREVIOUS_SCRIPT);
    sameText(JSON.stringify(snap), JSON.stringify(await before.TvkStorageSnapshot.dump()));
  });

  test('a value that cannot be written in a later batch fails the capture', async () => {
    const page = newPage();
    const cyclic = {};
    cyclic.self = cyclic;
    const records = Array.from({ length: ROWS }, (_, i) => [i, i === ROWS - 1 ? cyclic : i]);
    await createDb(page.indexedDB, 'big', 1, { s: { records } });
    await assert.rejects(page.TvkStorageSnapshot.dump(), (e) => e.code === 'UNSUPPORTED_VALUE');
  });
});

describe('numbers that a JSON copy changes', () => {
  test('a negative zero or an overflowing number in a snapshot text restores as 0.2.1 restored it', async (t) => {
    for (const [literal, stored] of [['-0', 0], ['1e400', null]]) {
      await t.test(literal, async () => {
        const page = newPage();
        const api = page.TvkStorageSnapshot;
        const snap = JSON.parse(JSON.stringify(await api.dump()));
        snap.indexedDB = [{ name: 'n', version: 1, stores: [{ name: 's', keyPath: null, autoIncrement: false, indexes: [], records: [[1, stored]] }] }];
        // The canonical text, and so the digest, writes the literal as the copy holds it.
        snap.manifest = await api.manifest(snap);
        const text = JSON.stringify(snap).replace(`"records":[[1,${stored}]]`, `"records":[[1,${literal}]]`);
        assert.ok(text.includes(literal));
        const result = await api.restoreWithRollback(api.parse(text), { pre: await api.dump() });
        assert.equal(result.ok, true, JSON.stringify(result));
        const [[, value]] = await getRecords(page.indexedDB, 'n', 's');
        assert.ok(Object.is(value, stored), String(value));
      });
    }
  });
});
