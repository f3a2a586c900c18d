// Installation, value encoding, canonical JSON, manifest and capture.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { Blob, File } from 'node:buffer';
import { IDBFactory } from 'fake-indexeddb';
import {
  makePage, install, newPage, createDb, getRecords, seedFixture, studyText, MemoryStorage, ORIGIN,
} from './helpers/snapshot_env.mjs';

const hex = (text) => createHash('sha256').update(text, 'utf8').digest('hex');
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

describe('installation', () => {
  test('defines a frozen, fixed API object and the job driver', () => {
    const page = newPage();
    for (const name of ['TvkStorageSnapshot', '__tvkStorageJob']) {
      const d = Object.getOwnPropertyDescriptor(page, name);
      assert.equal(d.writable, false, name);
      assert.equal(d.enumerable, false, name);
      assert.equal(d.configurable, false, name);
    }
    const api = page.TvkStorageSnapshot;
    assert.ok(Object.isFrozen(api));
    assert.deepEqual(Object.keys(api), [
      'FORMAT', 'MAX_BYTES', 'dump', 'parse', 'validate', 'manifest', 'checkIntegrity',
      'prepareTransfer', 'apply', 'verify', 'restoreWithRollback', 'summary',
    ]);
    assert.equal(api.FORMAT, 'talvenko-storage-snapshot/1');
    assert.equal(api.MAX_BYTES, 157286400);
  });

  test('no job driver without the page API command call', () => {
    for (const platform of [null, { core: {} }, { core: { invoke: 'x' } }]) {
      const page = makePage({ api: null });
      if (platform) page.__PLATFORM__ = platform;
      install(page);
      assert.ok(page.TvkStorageSnapshot);
      assert.equal('__tvkStorageJob' in page, false);
    }
  });

  test('a second installation leaves the first in place', () => {
    const page = newPage();
    const first = page.TvkStorageSnapshot;
    install(page);
    assert.equal(page.TvkStorageSnapshot, first);
  });

  test('the guard keeps the script out of other origins and frames', () => {
    const other = makePage({ origin: 'https://evil.example' });
    install(other);
    assert.equal('TvkStorageSnapshot' in other, false);
    const framed = makePage();
    framed.top = {};
    install(framed);
    assert.equal('TvkStorageSnapshot' in framed, false);
  });
});

// Values stored by the site, how each is written, and what reading it back
// gives on another device.
const BUF16 = new Uint8Array([...Array(16).keys()]).buffer;
// more than one 32768-byte slice on the way to base64
const LARGE = Uint8Array.from({ length: 70001 }, (_, i) => (i * 7) & 255);
const ENCODING = [
  ['undefined', () => undefined, { $u: 1 }, (v) => assert.equal(v, undefined)],
  ['null', () => null, null, (v) => assert.equal(v, null)],
  ['boolean', () => true, true, (v) => assert.equal(v, true)],
  ['text', () => 'テキスト', 'テキスト', (v) => assert.equal(v, 'テキスト')],
  ['number', () => 1.5, 1.5, (v) => assert.equal(v, 1.5)],
  ['negative zero', () => -0, { $n: '-0' }, (v) => assert.ok(Object.is(v, -0))],
  ['NaN', () => NaN, { $n: 'NaN' }, (v) => assert.ok(Number.isNaN(v))],
  ['Infinity', () => Infinity, { $n: 'Infinity' }, (v) => assert.equal(v, Infinity)],
  ['-Infinity', () => -Infinity, { $n: '-Infinity' }, (v) => assert.equal(v, -Infinity)],
  ['BigInt', () => -12345678901234567890n, { $bi: '-12345678901234567890' }, (v) => assert.equal(v, -12345678901234567890n)],
  ['Date', () => new Date(1700000000123), { $d: 1700000000123 }, (v) => {
    assert.ok(v instanceof Date); assert.equal(v.getTime(), 1700000000123);
  }],
  ['invalid Date', () => new Date(NaN), { $d: null }, (v) => {
    assert.ok(v instanceof Date); assert.ok(Number.isNaN(v.getTime()));
  }],
  ['Blob', () => new Blob(['hi'], { type: 'text/plain' }),
    { $blob: b64('hi'), type: 'text/plain', name: null, lastModified: null }, async (v) => {
      assert.ok(v instanceof Blob); assert.ok(!(v instanceof File));
      assert.equal(v.type, 'text/plain'); assert.equal(await v.text(), 'hi');
    }],
  ['Blob without type', () => new Blob([new Uint8Array([0, 255])]),
    { $blob: 'AP8=', type: '', name: null, lastModified: null }, async (v) => {
      assert.equal(v.type, ''); assert.deepEqual([...new Uint8Array(await v.arrayBuffer())], [0, 255]);
    }],
  ['File', () => new File(['abc'], 'メモ.txt', { type: 'text/plain', lastModified: 1234 }),
    { $blob: b64('abc'), type: 'text/plain', name: 'メモ.txt', lastModified: 1234 }, async (v) => {
      assert.ok(v instanceof File); assert.equal(v.name, 'メモ.txt');
      assert.equal(v.lastModified, 1234); assert.equal(v.type, 'text/plain'); assert.equal(await v.text(), 'abc');
    }],
  ['ArrayBuffer', () => new Uint8Array([1, 2, 255]).buffer, { $ab: 'AQL/' }, (v) => {
    assert.ok(v instanceof ArrayBuffer); assert.deepEqual([...new Uint8Array(v)], [1, 2, 255]);
  }],
  ['large ArrayBuffer', () => LARGE.slice().buffer, { $ab: b64(LARGE) }, (v) => {
    assert.ok(v instanceof ArrayBuffer); assert.deepEqual(new Uint8Array(v), LARGE);
  }],
  ['Uint8Array viewing bytes 4 to 8', () => new Uint8Array(BUF16, 4, 4), { $ta: 'Uint8Array', b: b64([4, 5, 6, 7]) }, (v) => {
    assert.ok(v instanceof Uint8Array); assert.deepEqual([...v], [4, 5, 6, 7]);
    assert.equal(v.byteOffset, 0); assert.equal(v.buffer.byteLength, 4);
  }],
  ['Int16Array part', () => new Int16Array(new Int16Array([1, -2, 3]).buffer, 2, 2),
    { $ta: 'Int16Array', b: b64(new Uint8Array(new Int16Array([-2, 3]).buffer)) }, (v) => {
      assert.ok(v instanceof Int16Array); assert.deepEqual([...v], [-2, 3]);
    }],
  ['BigInt64Array', () => new BigInt64Array([-1n]), { $ta: 'BigInt64Array', b: b64(new Uint8Array(8).fill(255)) }, (v) => {
    assert.ok(v instanceof BigInt64Array); assert.equal(v[0], -1n);
  }],
  ['DataView part', () => new DataView(BUF16, 2, 3), { $ta: 'DataView', b: b64([2, 3, 4]) }, (v) => {
    assert.ok(v instanceof DataView); assert.equal(v.byteLength, 3); assert.equal(v.getUint8(2), 4);
  }],
  ['Map', () => new Map([[1n, 'a'], [{ k: 1 }, new Set([1])]]),
    { $map: [[{ $bi: '1' }, 'a'], [{ k: 1 }, { $set: [1] }]] }, (v) => {
      assert.ok(v instanceof Map);
      const [[k1, v1], [k2, v2]] = [...v];
      assert.equal(k1, 1n); assert.equal(v1, 'a'); assert.deepEqual(k2, { k: 1 });
      assert.ok(v2 instanceof Set); assert.deepEqual([...v2], [1]);
    }],
  ['Set', () => new Set(['x', NaN]), { $set: ['x', { $n: 'NaN' }] }, (v) => {
    assert.ok(v instanceof Set); assert.ok(v.has('x')); assert.ok(v.has(NaN));
  }],
  ['object with a "$" key', () => ({ $x: 1 }), { $obj: [['$x', 1]] }, (v) => assert.deepEqual(v, { $x: 1 })],
  ['plain object', () => ({ b: 1, a: 2 }), { b: 1, a: 2 }, (v) => {
    assert.deepEqual(v, { b: 1, a: 2 }); assert.deepEqual(Object.keys(v), ['b', 'a']);
  }],
  ['own "__proto__" key', () => JSON.parse('{"__proto__":5}'), JSON.parse('{"__proto__":5}'), (v) => {
    assert.deepEqual(Object.getOwnPropertyNames(v), ['__proto__']);
    assert.equal(Object.getPrototypeOf(v), Object.prototype);
  }],
  // eslint-disable-next-line no-sparse-arrays
  ['sparse array', () => [1, , 3], [1, { $u: 1 }, 3], (v) => {
    assert.equal(v.length, 3); assert.equal(v[1], undefined); assert.equal(v[2], 3);
  }],
  ['regular expression', () => /a+/g, {}, (v) => assert.deepEqual(v, {})],
  ['nested', () => ({ list: [{ $ref: 'x', at: new Date(0) }], m: new Map(), n: { deep: [-0] } }),
    { list: [{ $obj: [['$ref', 'x'], ['at', { $d: 0 }]] }], m: { $map: [] }, n: { deep: [{ $n: '-0' }] } }, (v) => {
      assert.equal(v.list[0].$ref, 'x'); assert.equal(v.list[0].at.getTime(), 0);
      assert.ok(v.m instanceof Map); assert.ok(Object.is(v.n.deep[0], -0));
    }],
];

// Keys as IndexedDB hands them out, in its key order.
const KEYS = [
  [-5, -5],
  [new Date(5), { $d: 5 }],
  ['text', 'text'],
  [new Uint8Array([1, 2]).buffer, { $ab: 'AQI=' }],
  [['a', 2], ['a', 2]],
];

async function readBack(page) {
  return new Map((await getRecords(page.indexedDB, 'vals', 'v')).map(([k, v]) => [k, v]));
}

describe('value encoding', () => {
  test('every value kind is written as the table says and reads back on another device', async (t) => {
    const source = newPage();
    await createDb(source.indexedDB, 'vals', 1, {
      v: { records: ENCODING.map(([, make], i) => [i, make()]) },
      k: { records: KEYS.map(([key], i) => [key, i]) },
    });
    const snap = await source.TvkStorageSnapshot.dump();
    const stores = snap.indexedDB[0].stores;
    const text = JSON.stringify(snap);
    const written = JSON.parse(text).indexedDB[0].stores;
    assert.deepEqual(stores.map((s) => s.name), ['k', 'v']);
    ENCODING.forEach(([name, , encoded], i) => {
      assert.deepEqual(written[1].records[i], [i, encoded], name);
    });
    assert.deepEqual(written[0].records.map((r) => r[0]), KEYS.map(([, e]) => e));

    const dest = newPage();
    const api = dest.TvkStorageSnapshot;
    await api.apply(api.parse(text));
    const back = await readBack(dest);
    for (const [i, [name, , , check]] of ENCODING.entries()) {
      await t.test(name, () => check(back.get(i)));
    }
    const keys = (await getRecords(dest.indexedDB, 'vals', 'k')).map((r) => r[0]);
    assert.deepEqual(keys, KEYS.map(([k]) => k));
    // The copy captures to the same content.
    assert.equal((await api.dump()).manifest.sha256, snap.manifest.sha256);
  });

  test('values that cannot be written fail the capture with UNSUPPORTED_VALUE', async (t) => {
    const cyclic = { name: 'loop' };
    cyclic.self = cyclic;
    const cases = [
      ['cyclic object', () => cyclic],
      ['view of an unknown type', () => new Int32Array(2), () => {
        // An engine's newer view type (Float16Array, say) looks like this.
        Object.defineProperty(Int32Array.prototype, 'constructor', { value: function Float16Array() {}, configurable: true, writable: true });
        return () => Object.defineProperty(Int32Array.prototype, 'constructor', { value: Int32Array, configurable: true, writable: true });
      }],
    ];
    for (const [name, make, arrange] of cases) {
      await t.test(name, async () => {
        const page = newPage();
        await createDb(page.indexedDB, 'vals', 1, { v: { records: [[1, 'fine'], [2, { deep: [make()] }]] } });
        const restore = arrange ? arrange() : () => {};
        try {
          await assert.rejects(page.TvkStorageSnapshot.dump(), (e) => {
            assert.equal(e.code, 'UNSUPPORTED_VALUE');
            assert.equal(e.message, '保存できない形式の値があります');
            return true;
          });
        } finally {
          restore();
        }
      });
    }
  });

  test('an unknown view type in a snapshot is a FORMAT failure when written', async () => {
    const page = newPage();
    const api = page.TvkStorageSnapshot;
    const snap = await api.dump();
    snap.indexedDB = [{ name: 'vals', version: 1, stores: [{ name: 'v', keyPath: null, autoIncrement: false, indexes: [], records: [[1, { $ta: 'Float16Array', b: '' }]] }] }];
    await assert.rejects(api.apply(snap), (e) => e.code === 'FORMAT' && e.message === 'バックアップの形式が違います');
  });
});

describe('canonical JSON and manifest', () => {
  test('digests are SHA-256 of the canonical text', async () => {
    const page = newPage();
    page.localStorage.setItem('b', '2');
    page.localStorage.setItem('a', 'é"\n');
    await createDb(page.indexedDB, 'd', 4, { s: { records: [['k', { z: 1, y: [true, null] }]] } });
    const m = (await page.TvkStorageSnapshot.dump()).manifest;
    assert.deepEqual(m.localStorage, { count: 2, sha256: hex('{"a":"é\\"\\n","b":"2"}') });
    const storeDigest = hex('{"autoIncrement":false,"indexes":[],"keyPath":null,"records":[["k",{"y":[true,null],"z":1}]]}');
    assert.deepEqual(m.indexedDB, { d: { version: 4, stores: { s: { count: 1, sha256: storeDigest } } } });
    assert.equal(m.sha256, hex(
      `{"indexedDB":{"d":{"stores":{"s":{"count":1,"sha256":"${storeDigest}"}},"version":4}},` +
      `"localStorage":{"count":2,"sha256":"${m.localStorage.sha256}"}}`));
  });

  test('a store whose canonical text runs to tens of megabytes', async () => {
    // Two-byte characters, so that bytes and characters differ, and more of
    // them than the script writes into chunks before it measures the text.
    const big = 'é'.repeat(9 << 20) + '🎌';
    const page = newPage();
    await createDb(page.indexedDB, 'd', 1, { s: { records: [[1, big]] } });
    const m = (await page.TvkStorageSnapshot.dump()).manifest;
    assert.equal(m.indexedDB.d.stores.s.sha256, hex(`{"autoIncrement":false,"indexes":[],"keyPath":null,"records":[[1,"${big}"]]}`));
  });

  test('what moves the top digest and what does not', async (t) => {
    const page = newPage();
    await seedFixture(page);
    const api = page.TvkStorageSnapshot;
    const base = await api.dump();
    const top = async (mutate) => {
      const copy = JSON.parse(JSON.stringify(base));
      mutate(copy);
      return (await api.manifest(copy)).sha256;
    };
    const plans = (s) => s.indexedDB.find((d) => d.name === 'tvk-exam-plans-v1');
    const changes = [
      ['one byte of a record', (s) => { plans(s).stores[0].records[0][1].code = 'z'; }],
      ['record order', (s) => plans(s).stores[0].records.reverse()],
      ['a local-storage value', (s) => { s.localStorage.theme = 'light'; }],
      ['a database version', (s) => { plans(s).version = 4; }],
      ['an index flag', (s) => { plans(s).stores[0].indexes[0].unique = false; }],
    ];
    const keeps = [
      ['createdAt', (s) => { s.createdAt = '2000-01-01T00:00:00.000Z'; }],
      ['origin, excluded and the old manifest', (s) => { s.origin = 'x'; s.excluded = {}; s.manifest = null; }],
      ['order of the database list', (s) => s.indexedDB.reverse()],
      ['member order inside a value', (s) => {
        const r = plans(s).stores[0].records[0];
        r[1] = { code: r[1].code, n: r[1].n, exam: r[1].exam };
      }],
      ['a later duplicate database wins', (s) => { s.indexedDB.unshift({ ...plans(s), version: 9 }); }],
    ];
    for (const [name, mutate] of changes) {
      await t.test(`changes: ${name}`, async () => assert.notEqual(await top(mutate), base.manifest.sha256));
    }
    for (const [name, mutate] of keeps) {
      await t.test(`keeps: ${name}`, async () => assert.equal(await top(mutate), base.manifest.sha256));
    }
    assert.deepEqual(await api.manifest({ indexedDB: [] }), (await newPage().TvkStorageSnapshot.dump()).manifest);
  });
});

describe('capture', () => {
  test('an origin without data', async () => {
    const snap = await newPage().TvkStorageSnapshot.dump();
    assert.deepEqual(Object.keys(snap), ['format', 'createdAt', 'origin', 'localStorage', 'indexedDB', 'excluded', 'manifest']);
    assert.match(snap.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(snap.origin, ORIGIN);
    assert.deepEqual(snap.localStorage, {});
    assert.deepEqual(snap.indexedDB, []);
    assert.deepEqual(snap.excluded, { localStorageKeys: 0, databases: [] });
    assert.equal(snap.manifest.localStorage.count, 0);
    assert.deepEqual(snap.manifest.indexedDB, {});
  });

  test('login keys never leave, device keys stay home on a transfer', async () => {
    const keys = {
      'sb-x-auth-token': [false, false],
      'myCODE-VERIFIER': [false, false],
      'tvk-desktop-auth-state': [false, false],
      'tvk-cloud-beta-auth-v1:session': [false, false],
      'tvk-device-v1': [true, false],
      'tvk-sync-device-v1': [true, false],
      'pro-subscription-v1': [true, false],
      'tvk-device-v1-old': [true, true],
      'xsb-not-auth': [true, true],
    };
    const page = newPage();
    for (const k of Object.keys(keys)) page.localStorage.setItem(k, 'v');
    const api = page.TvkStorageSnapshot;
    const backup = await api.dump();
    const transfer = await api.dump({ mode: 'transfer' });
    for (const [k, [inBackup, inTransfer]] of Object.entries(keys)) {
      assert.equal(k in backup.localStorage, inBackup, `${k} in backup`);
      assert.equal(k in transfer.localStorage, inTransfer, `${k} in transfer`);
    }
    assert.equal(backup.excluded.localStorageKeys, 4);
    assert.equal(transfer.excluded.localStorageKeys, 7);
    assert.deepEqual(Object.keys(backup.localStorage), Object.keys(backup.localStorage).sort());
  });

  test('the private history never leaves the device', async (t) => {
    const cases = [
      ['private history only', JSON.stringify({ privateHistoryV1: [1] }), undefined, 1],
      ['with other members', studyText(), JSON.stringify({ solved: 12, autoLocalV2: { deviceId: 'old-device-id', slots: [1, 2] } }), 0],
      ['not JSON', 'not json {', 'not json {', 0],
    ];
    for (const [name, text, expected, left] of cases) {
      await t.test(name, async () => {
        const page = newPage();
        page.localStorage.setItem('talvenko-study-v1', text);
        await createDb(page.indexedDB, 'talvenko-study-v2', 1, { ledger: { records: [['talvenko-study-v1', text]] } });
        const snap = await page.TvkStorageSnapshot.dump();
        assert.equal(snap.localStorage['talvenko-study-v1'], expected);
        assert.equal(snap.excluded.localStorageKeys, left);
        const records = snap.indexedDB[0].stores[0].records;
        assert.deepEqual(records, expected === undefined ? [] : [['talvenko-study-v1', expected]]);
      });
    }
  });

  test('the paid database is never opened and is listed as excluded', async () => {
    const page = makePage();
    await seedFixture(page);
    const opened = [];
    const factory = page.indexedDB;
    page.indexedDB = { open: (name, v) => { opened.push(name); return factory.open(name, v); }, databases: () => factory.databases() };
    install(page);
    const snap = await page.TvkStorageSnapshot.dump();
    assert.ok(!opened.includes('talvenko-paid-v1'));
    assert.deepEqual(snap.excluded.databases, ['talvenko-paid-v1']);
    assert.deepEqual(snap.indexedDB.map((d) => d.name), ['talvenko-study-v2', 'tvk-exam-plans-v1']);
  });

  test('without database listing the fixed names are tried and none is created', async (t) => {
    for (const [name, config, expected] of [
      ['no study configuration', undefined, ['talvenko-media-v1', 'talvenko-study-v2', 'tvk-exam-plans-v1']],
      ['with a slug', { slug: 'kanji' }, ['kanji-custom-audio-v1', 'talvenko-media-v1', 'talvenko-study-v2', 'tvk-exam-plans-v1']],
    ]) {
      await t.test(name, async () => {
        const factory = new IDBFactory();
        await createDb(factory, 'tvk-exam-plans-v1', 2, { plans: { records: [[1, 'p']] } });
        await createDb(factory, 'unlisted', 1, { s: { records: [[1, 'u']] } });
        const opened = [];
        const page = makePage({ idb: { open: (n, v) => { opened.push(n); return factory.open(n, v); } }, studyConfig: config });
        install(page);
        const snap = await page.TvkStorageSnapshot.dump();
        assert.deepEqual(opened, expected);
        assert.deepEqual(snap.indexedDB.map((d) => [d.name, d.version]), [['tvk-exam-plans-v1', 2]]);
        assert.deepEqual((await factory.databases()).map((d) => d.name).sort(), ['tvk-exam-plans-v1', 'unlisted']);
      });
    }
  });

  test('stores are read with key paths, flags and indexes', async () => {
    const page = newPage({ storage: new MemoryStorage() });
    await seedFixture(page);
    const snap = await page.TvkStorageSnapshot.dump();
    const sessions = snap.indexedDB[0].stores[1];
    assert.deepEqual(
      { name: sessions.name, keyPath: sessions.keyPath, autoIncrement: sessions.autoIncrement, indexes: sessions.indexes },
      {
        name: 'sessions', keyPath: 'id', autoIncrement: true,
        indexes: [
          { name: 'byDay', keyPath: 'day', unique: false, multiEntry: false },
          { name: 'byTag', keyPath: 'tags', unique: false, multiEntry: true },
        ],
      });
    const plans = snap.indexedDB[1].stores[0];
    assert.deepEqual(plans.keyPath, ['exam', 'n']);
    assert.deepEqual(plans.indexes.map((i) => [i.name, i.keyPath, i.unique]), [['byCode', ['exam', 'code'], true], ['byExam', 'exam', false]]);
  });
});
