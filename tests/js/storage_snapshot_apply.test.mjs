// Writing a snapshot back: apply, verify, rollback.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  newPage, seedFixture, createDb, getRecords, rawState, studyText, FakeLocks, MemoryStorage, STUDY_PRIVATE,
} from './helpers/snapshot_env.mjs';

const copyOf = (v) => JSON.parse(JSON.stringify(v));
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function fixturePage(options) {
  const page = newPage(options);
  await seedFixture(page);
  return { page, api: page.TvkStorageSnapshot, ls: page.localStorage };
}

// A snapshot as read from a file, with content edited and the manifest made
// to match, so that it passes the integrity check.
async function edited(api, snap, mutate) {
  const s = copyOf(snap);
  mutate(s);
  s.manifest = await api.manifest(s);
  return s;
}
const db = (s, name) => s.indexedDB.find((d) => d.name === name);
const store = (s, dbName, storeName) => db(s, dbName).stores.find((st) => st.name === storeName);

// Local and IndexedDB changes the site might make after a backup.
async function changeDevice(page) {
  const ls = page.localStorage;
  ls.setItem('new-key', 'x');
  ls.setItem('theme', 'light');
  ls.removeItem('tvk-device-v1');
  await createDb(page.indexedDB, 'talvenko-study-v2', 2, {
    sessions: { records: [[null, { id: 9, day: '2024-06-01', tags: ['z'] }]] },
    ledger: { records: [['other', 'changed']] },
  });
  await createDb(page.indexedDB, 'tvk-exam-plans-v1', 3, { plans: { records: [[null, { exam: 'N1', n: 1, code: 'q' }]] } });
  await createDb(page.indexedDB, 'later-db', 1, { s: { records: [[1, 'later']] } });
}

describe('restore', () => {
  test('brings the device back to the backup, secrets and the paid database untouched', async () => {
    const { page, api } = await fixturePage();
    const before = await rawState(page);
    const backup = copyOf(await api.dump());
    await changeDevice(page);
    const result = await api.restoreWithRollback(backup, { pre: await api.dump() });
    assert.deepEqual(result, {
      ok: true, rolledBack: false, mode: 'restore', studyDeviceRotated: false,
      counts: { localStorage: 4, records: 6, databases: 2 },
    });
    const after = await rawState(page);
    // A database the backup lacks is emptied, never deleted.
    const later = after.databases['later-db'];
    assert.deepEqual(later, { version: 1, stores: { s: { keyPath: null, autoIncrement: false, indexes: [], records: [] } } });
    delete after.databases['later-db'];
    assert.deepEqual(after, before);
  });

  test('keeps the device private history when the snapshot has no study data', async (t) => {
    const cases = [
      // ledger and sessions become stores the snapshot lacks
      ['no study stores', (s) => { db(s, 'talvenko-study-v2').stores = []; }],
      // the whole study database is emptied
      ['no study database', (s) => { s.indexedDB = s.indexedDB.filter((d) => d.name !== 'talvenko-study-v2'); }],
    ];
    for (const [name, mutate] of cases) {
      await t.test(name, async () => {
        const { page, api, ls } = await fixturePage();
        const target = await edited(api, await api.dump(), (s) => {
          delete s.localStorage['talvenko-study-v1'];
          mutate(s);
        });
        ls.setItem('extra-key', '1');
        const result = await api.restoreWithRollback(target, { pre: await api.dump() });
        assert.equal(result.ok, true, JSON.stringify(result));
        const only = JSON.stringify({ privateHistoryV1: STUDY_PRIVATE });
        assert.equal(ls.getItem('talvenko-study-v1'), only);
        assert.equal(ls.getItem('extra-key'), null);
        assert.equal(ls.getItem('sb-xyz-auth-token'), 'secret-token');
        assert.equal(ls.getItem('tvk-desktop-auth-state'), 'secret-state');
        assert.deepEqual(await getRecords(page.indexedDB, 'talvenko-study-v2', 'ledger'), [['talvenko-study-v1', only]]);
        const state = await rawState(page);
        assert.deepEqual(state.databases['talvenko-study-v2'].stores.sessions.records, []);
        assert.equal(state.databases['talvenko-study-v2'].stores.sessions.indexes.length, 2);
        assert.equal(state.databases['talvenko-study-v2'].version, 2);
      });
    }
  });

  test('a snapshot written onto an empty device recreates schema and records', async () => {
    const { page: source, api } = await fixturePage();
    const text = JSON.stringify(await api.dump());
    const dest = newPage();
    const dapi = dest.TvkStorageSnapshot;
    await dapi.apply(dapi.parse(text));
    const want = await rawState(source);
    const got = await rawState(dest);
    for (const name of ['talvenko-study-v2', 'tvk-exam-plans-v1']) {
      for (const [s, def] of Object.entries(want.databases[name].stores)) {
        const { records, ...schema } = def;
        const { records: gotRecords, ...gotSchema } = got.databases[name].stores[s];
        assert.deepEqual(gotSchema, schema, `${name}/${s}`);
        if (s !== 'ledger') assert.deepEqual(gotRecords, records, `${name}/${s}`);
      }
      assert.equal(got.databases[name].version, want.databases[name].version);
    }
    assert.equal(got.databases['talvenko-paid-v1'], undefined);
    assert.equal(dest.localStorage.getItem('sb-xyz-auth-token'), null);
    assert.equal(JSON.parse(dest.localStorage.getItem('talvenko-study-v1')).privateHistoryV1, undefined);
    assert.equal((await dapi.verify(JSON.parse(text))).ok, true);
  });
});

describe('failures roll back to the exact prior state', () => {
  test('an IndexedDB failure after the first database was written', async () => {
    const { page, api } = await fixturePage();
    const target = await edited(api, await api.dump(), (s) => {
      store(s, 'talvenko-study-v2', 'sessions').records = [];
      s.localStorage.theme = 'light';
      // two plans with one code break the unique index
      store(s, 'tvk-exam-plans-v1', 'plans').records[1][1] = { exam: 'N1', n: 2, code: 'x' };
    });
    // apply alone leaves what it wrote before the failure
    const { page: other, api: otherApi } = await fixturePage();
    await assert.rejects(otherApi.apply(copyOf(target)));
    assert.deepEqual(await getRecords(other.indexedDB, 'talvenko-study-v2', 'sessions'), []);

    const before = await rawState(page);
    const result = await api.restoreWithRollback(target, { pre: await api.dump() });
    assert.deepEqual(result, { ok: false, rolledBack: true, mode: 'restore', error: 'APPLY_FAILED', mismatch: [] });
    assert.deepEqual(await rawState(page), before);
  });

  test('local storage over its quota after the databases were written', async () => {
    const storage = new MemoryStorage();
    const { page, api } = await fixturePage({ storage });
    storage.quota = storage.used() + 100;
    const target = await edited(api, await api.dump(), (s) => {
      store(s, 'tvk-exam-plans-v1', 'plans').records.pop();
      s.localStorage.big = 'x'.repeat(500);
    });
    const before = await rawState(page);
    const result = await api.restoreWithRollback(target, { pre: await api.dump() });
    assert.deepEqual(result, { ok: false, rolledBack: true, mode: 'restore', error: 'QUOTA', mismatch: [] });
    assert.deepEqual(await rawState(page), before);
  });

  test('a rollback that fails too is reported', async () => {
    const storage = new MemoryStorage();
    const { api } = await fixturePage({ storage });
    const pre = await api.dump();
    const target = copyOf(pre);
    storage.quota = 0;
    const result = await api.restoreWithRollback(target, { pre });
    assert.deepEqual(result, { ok: false, rolledBack: false, mode: 'restore', error: 'QUOTA', mismatch: [], rollbackError: 'QUOTA' });
  });

  test('a rollback that does not verify is not reported as rolled back', async () => {
    // Local storage that keeps a different value for one key from now on.
    class Lossy extends MemoryStorage {
      setItem(k, v) { super.setItem(k, this.lossy && k === 'theme' ? `${v}?` : v); }
    }
    const storage = new Lossy();
    const { api } = await fixturePage({ storage });
    const pre = await api.dump();
    const target = copyOf(pre);
    target.localStorage.theme = 'light';  // no new manifest: CORRUPT, then the rollback
    storage.lossy = true;
    const result = await api.restoreWithRollback(target, { pre });
    assert.equal(result.error, 'CORRUPT');
    assert.equal(result.rolledBack, false);
    assert.deepEqual(result.rollbackMismatch, ['localStorage']);
  });

  test('a database with an empty name is refused before anything is written', async () => {
    const { page, api } = await fixturePage();
    const target = await edited(api, await api.dump(), (s) => {
      s.indexedDB.push({ name: '', version: 1, stores: [{ name: 'planted', keyPath: null, autoIncrement: false, indexes: [], records: [[1, 'x']] }] });
    });
    const before = await rawState(page);
    const result = await api.restoreWithRollback(target, { pre: await api.dump() });
    assert.equal(result.error, 'FORMAT');
    assert.equal(result.rolledBack, true);
    assert.deepEqual(await rawState(page), before);
    const names = (await page.indexedDB.databases()).map((d) => d.name);
    assert.ok(!names.includes(''), names.join(','));
  });

  test('check failures write nothing and still verify the pre copy', async (t) => {
    const cases = [
      ['VERSION', (s) => { db(s, 'tvk-exam-plans-v1').version = 2; }, true, ['tvk-exam-plans-v1@3!=2']],
      ['CORRUPT', (s) => { s.localStorage.theme = 'light'; }, false, []],
      ['ORIGIN', (s) => { s.origin = 'https://other.example'; }, true, []],
      // the device keeps an index the backup lacks: written, but not the same
      ['VERIFY', (s) => { store(s, 'tvk-exam-plans-v1', 'plans').indexes.shift(); }, true, ['tvk-exam-plans-v1/plans']],
    ];
    for (const [code, mutate, remanifest, mismatch] of cases) {
      await t.test(code, async () => {
        const { page, api, ls } = await fixturePage();
        ls.setItem('since-backup', '1');
        const snap = await api.dump();
        const target = remanifest ? await edited(api, snap, mutate) : (() => { const s = copyOf(snap); mutate(s); return s; })();
        const before = await rawState(page);
        const result = await api.restoreWithRollback(target, { pre: snap });
        assert.deepEqual(result, { ok: false, rolledBack: true, mode: 'restore', error: code, mismatch });
        assert.deepEqual(await rawState(page), before);
      });
    }
  });

  test('without a usable pre copy nothing starts', async () => {
    const { page, api } = await fixturePage();
    const snap = await api.dump();
    await assert.rejects(api.restoreWithRollback(snap, {}), (e) => e.code === 'NO_PRE' && e.message === '戻す前の控えがありません');
    await assert.rejects(api.restoreWithRollback(snap), (e) => e.code === 'NO_PRE');
    await assert.rejects(api.restoreWithRollback(snap, { pre: { ...snap, format: 'x' } }), (e) => e.code === 'FORMAT');
    assert.equal(page.localStorage.getItem('theme'), 'dark');
  });
});

describe('transfer', () => {
  test('keeps this device\'s identity and gives the study data a new device id', async () => {
    const { api: sourceApi } = await fixturePage();
    const text = JSON.stringify(await sourceApi.dump());
    const dest = newPage();
    const ls = dest.localStorage;
    ls.setItem('tvk-device-v1', 'device-B');
    ls.setItem('tvk-sync-device-v1', 'sync-B');
    ls.setItem('talvenko-study-v1', JSON.stringify({ solved: 1, privateHistoryV1: ['B'] }));
    ls.setItem('only-on-B', '1');
    const api = dest.TvkStorageSnapshot;
    const result = await api.restoreWithRollback(api.parse(text), { mode: 'transfer', pre: await api.dump() });
    assert.deepEqual(result, {
      ok: true, rolledBack: false, mode: 'transfer', studyDeviceRotated: true,
      counts: { localStorage: 2, records: 6, databases: 2 },
    });
    assert.equal(ls.getItem('tvk-device-v1'), 'device-B');
    assert.equal(ls.getItem('tvk-sync-device-v1'), 'sync-B');
    assert.equal(ls.getItem('pro-subscription-v1'), null);
    assert.equal(ls.getItem('only-on-B'), null);
    assert.equal(ls.getItem('theme'), 'dark');
    const local = JSON.parse(ls.getItem('talvenko-study-v1'));
    const [, ledgerText] = (await getRecords(dest.indexedDB, 'talvenko-study-v2', 'ledger')).find((r) => r[0] === 'talvenko-study-v1');
    const ledger = JSON.parse(ledgerText);
    assert.match(local.autoLocalV2.deviceId, UUID4);
    assert.equal(ledger.autoLocalV2.deviceId, local.autoLocalV2.deviceId);
    assert.deepEqual(local.privateHistoryV1, ['B']);
    assert.deepEqual(ledger.privateHistoryV1, ['B']);
    assert.equal(local.solved, 12);
  });

  test('a failed transfer rolls back in restore mode, device keys included', async () => {
    const { api: sourceApi } = await fixturePage();
    const source = copyOf(await sourceApi.dump());
    source.localStorage.theme = 'tampered';
    const { page, api } = await fixturePage();
    const before = await rawState(page);
    const result = await api.restoreWithRollback(source, { mode: 'transfer', pre: await api.dump() });
    assert.deepEqual(result, { ok: false, rolledBack: true, mode: 'transfer', error: 'CORRUPT', mismatch: [] });
    assert.deepEqual(await rawState(page), before);
  });
});

describe('verify', () => {
  test('reports the first 20 of 25 differing stores', async () => {
    const page = newPage();
    const stores = {};
    const names = Array.from({ length: 25 }, (_, i) => `s${String(i).padStart(2, '0')}`);
    for (const n of names) stores[n] = { records: [[1, n]] };
    await createDb(page.indexedDB, 'many', 1, stores);
    const api = page.TvkStorageSnapshot;
    const expected = copyOf(await api.dump());
    expected.indexedDB[0].stores.forEach((s) => { s.records = []; });
    const check = await api.verify(expected);
    assert.equal(check.ok, false);
    assert.deepEqual(check.mismatch, names.slice(0, 20).map((n) => `many/${n}`));
  });

  test('what counts as a difference', async (t) => {
    const { page, api } = await fixturePage();
    const snap = copyOf(await api.dump());
    await createDb(page.indexedDB, 'empty-db', 1, { e: {} });
    const cases = [
      ['the same content', () => {}, []],
      ['a local value', (s) => { s.localStorage.theme = 'x'; }, ['localStorage']],
      ['a version', (s) => { db(s, 'tvk-exam-plans-v1').version = 4; }, ['tvk-exam-plans-v1@version']],
      ['a missing database', (s) => { s.indexedDB.push({ name: 'gone', version: 1, stores: [{ name: 'g', keyPath: null, autoIncrement: false, indexes: [], records: [] }] }); },
        ['gone@version', 'gone/g']],
      ['a store holding records the snapshot lacks', (s) => { db(s, 'tvk-exam-plans-v1').stores = []; }, ['tvk-exam-plans-v1/plans']],
      ['a database holding records the snapshot lacks', (s) => { s.indexedDB = s.indexedDB.filter((d) => d.name !== 'tvk-exam-plans-v1'); }, ['tvk-exam-plans-v1/plans']],
      ['the private history does not count', (s) => { s.localStorage['talvenko-study-v1'] = studyText({ privateHistoryV1: 'other' }); }, []],
    ];
    for (const [name, mutate, mismatch] of cases) {
      await t.test(name, async () => {
        const s = copyOf(snap);
        mutate(s);
        assert.deepEqual(await api.verify(s), { ok: mismatch.length === 0, mismatch });
      });
    }
  });
});

describe('the study write lock', () => {
  test('apply waits for the site\'s lock; capture does not', async () => {
    const locks = new FakeLocks();
    const { api, ls } = await fixturePage({ locks });
    const release = await locks.hold('tvk-study-write-v2');
    const snap = await api.dump();
    snap.localStorage.theme = 'light';
    let done = false;
    const applying = api.apply(snap).then(() => { done = true; });
    await new Promise((r) => setTimeout(r, 30));
    assert.equal(done, false);
    assert.equal(ls.getItem('theme'), 'dark');
    release();
    await applying;
    assert.equal(ls.getItem('theme'), 'light');
    assert.deepEqual(locks.requests.at(-1), { name: 'tvk-study-write-v2', mode: 'exclusive' });
  });

  test('a page without Web Locks still applies', async () => {
    const { api, ls } = await fixturePage({ locks: false });
    const snap = await api.dump();
    snap.localStorage.theme = 'light';
    await api.apply(snap);
    assert.equal(ls.getItem('theme'), 'light');
  });
});

describe('summary', () => {
  test('counts keys, records and databases', async () => {
    const { api } = await fixturePage();
    assert.deepEqual(api.summary(await api.dump()), { localStorage: 4, records: 6, databases: 2 });
    assert.deepEqual(api.summary({ indexedDB: [] }), { localStorage: 0, records: 0, databases: 0 });
  });
});

describe('blocked upgrades', () => {
  test('an upgrade held up by the site\'s open connection fails and never runs later', async () => {
    const { IDBFactory } = await import('fake-indexeddb');
    const factory = new IDBFactory();
    await createDb(factory, 'custom-db', 1, { s: { records: [[1, 'a']] } });
    // No database listing: the database is not among the fixed names, so the
    // write opens it at the snapshot's higher version.
    const page = newPage({ idb: { open: (n, v) => (v === undefined ? factory.open(n) : factory.open(n, v)) } });
    const api = page.TvkStorageSnapshot;
    const snap = await api.dump();
    snap.indexedDB = [{ name: 'custom-db', version: 2, stores: [{ name: 's', keyPath: null, autoIncrement: false, indexes: [], records: [[1, 'b']] }] }];
    const site = await new Promise((resolve) => { const r = factory.open('custom-db'); r.onsuccess = () => resolve(r.result); });
    await assert.rejects(api.apply(snap), (e) => e.code === 'IDB_BLOCKED' && e.message === '別の画面が保存領域を使っています。ほかの画面を閉じてください');
    site.close();
    await new Promise((r) => setTimeout(r, 20));
    const after = await new Promise((resolve) => { const r = factory.open('custom-db'); r.onsuccess = () => resolve(r.result); });
    assert.equal(after.version, 1);
    after.close();
  });
});
