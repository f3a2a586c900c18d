// parse, validate, checkIntegrity, prepareTransfer and the version preflight.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { newPage, seedFixture, createDb, rawState, studyText, makePage, install } from './helpers/snapshot_env.mjs';

const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function fixtureSnapshot() {
  const page = newPage();
  await seedFixture(page);
  return { page, api: page.TvkStorageSnapshot, snap: await page.TvkStorageSnapshot.dump() };
}

const copyOf = (v) => JSON.parse(JSON.stringify(v));

function rejectsWith(code, message) {
  return (e) => {
    assert.equal(e.code, code);
    if (message) assert.equal(e.message, message);
    return true;
  };
}

describe('parse and validate', () => {
  test('parse refuses what is not a snapshot text', async (t) => {
    const { api, snap } = await fixtureSnapshot();
    const other = JSON.stringify({ ...snap, origin: 'https://other.example' });
    const cases = [
      ['not a text', snap, 'FORMAT', 'バックアップの形式が違います'],
      ['not JSON', '{"format":', 'FORMAT', 'バックアップを読み取れません'],
      ['another origin', other, 'ORIGIN', '別のサイトのバックアップは戻せません'],
      ['one code unit over the limit', 'x'.repeat(api.MAX_BYTES + 1), 'TOO_LARGE', 'バックアップが大きすぎます'],
      ['at the limit it is read', ' '.repeat(api.MAX_BYTES), 'FORMAT', 'バックアップを読み取れません'],
    ];
    for (const [name, input, code, message] of cases) {
      await t.test(name, () => assert.throws(() => api.parse(input), rejectsWith(code, message)));
    }
    assert.deepEqual(api.parse(JSON.stringify(snap)), copyOf(snap));
  });

  test('validate checks the form in order', async (t) => {
    const { api, snap } = await fixtureSnapshot();
    const cases = [
      ['null', () => null, 'FORMAT'],
      ['another format', (s) => { s.format = 'talvenko-storage-snapshot/2'; }, 'FORMAT'],
      ['another origin', (s) => { s.origin = 'https://localhost:8443/'; }, 'ORIGIN'],
      ['origin is checked before secrets', (s) => { s.origin = 'x'; s.localStorage['sb-1'] = 'v'; }, 'ORIGIN'],
      ['no local storage', (s) => { delete s.localStorage; }, 'FORMAT'],
      ['local storage is an array', (s) => { s.localStorage = []; }, 'FORMAT'],
      ['a value that is not a text', (s) => { s.localStorage.theme = 1; }, 'FORMAT'],
      ['a login key among good ones', (s) => { s.localStorage['sb-abc-auth-token'] = 't'; }, 'SECRET'],
      ['a PKCE verifier in any case', (s) => { s.localStorage['x-Code-Verifier'] = 't'; }, 'SECRET'],
      ['databases not a list', (s) => { s.indexedDB = {}; }, 'FORMAT'],
      ['version 0', (s) => { s.indexedDB[0].version = 0; }, 'FORMAT'],
      ['version 1.5', (s) => { s.indexedDB[0].version = 1.5; }, 'FORMAT'],
      ['version as text', (s) => { s.indexedDB[0].version = '2'; }, 'FORMAT'],
      ['a name that is not a text', (s) => { s.indexedDB[0].name = 5; }, 'FORMAT'],
      ['an empty name', (s) => { s.indexedDB.push({ name: '', version: 1, stores: [] }); }, 'FORMAT'],
      ['the paid database', (s) => { s.indexedDB.push({ name: 'talvenko-paid-v1', version: 1, stores: [] }); }, 'FORMAT'],
      ['a store without records', (s) => { delete s.indexedDB[0].stores[0].records; }, 'FORMAT'],
      ['indexes not a list', (s) => { s.indexedDB[1].stores[0].indexes = null; }, 'FORMAT'],
      ['a store that is not an object', (s) => { s.indexedDB[1].stores.push('x'); }, 'FORMAT'],
    ];
    for (const [name, mutate, code] of cases) {
      await t.test(name, () => {
        let s = copyOf(snap);
        const replaced = mutate(s);
        if (replaced !== undefined) s = replaced;
        assert.throws(() => api.validate(s), rejectsWith(code));
      });
    }
    const fine = copyOf(snap);
    fine.indexedDB[1].stores[0].records.push('anything');
    delete fine.manifest;
    assert.equal(api.validate(fine), fine);
  });
});

describe('checkIntegrity', () => {
  test('only the top digest decides', async (t) => {
    const { api, snap } = await fixtureSnapshot();
    assert.deepEqual(await api.checkIntegrity(copyOf(snap)), snap.manifest);
    const cases = [
      ['a changed top digest', (s) => { s.manifest.sha256 = '0'.repeat(64); }, false],
      ['no manifest', (s) => { delete s.manifest; }, false],
      ['a changed record', (s) => { s.indexedDB[1].stores[0].records[0][1].code = 'q'; }, false],
      ['a cut record list', (s) => { s.indexedDB[0].stores[1].records.pop(); }, false],
      ['a changed local value', (s) => { s.localStorage.theme = 'light'; }, false],
      ['a stale store digest under a good top digest', (s) => { s.manifest.indexedDB['tvk-exam-plans-v1'].stores.plans.sha256 = 'x'; }, true],
    ];
    for (const [name, mutate, passes] of cases) {
      await t.test(name, async () => {
        const s = copyOf(snap);
        mutate(s);
        if (passes) await api.checkIntegrity(s);
        else await assert.rejects(api.checkIntegrity(s), rejectsWith('CORRUPT', 'バックアップが壊れているため使えません'));
      });
    }
  });
});

describe('prepareTransfer', () => {
  test('drops device keys and the private history, rotates the study device id', async () => {
    const { api, snap } = await fixtureSnapshot();
    const source = copyOf(snap);
    source.localStorage['talvenko-study-v1'] = studyText();
    source.manifest = await api.manifest(source);
    const before = copyOf(source);
    const copy = await api.prepareTransfer(source);

    assert.deepEqual(source, before, 'the source is not changed');
    assert.ok(!('tvk-device-v1' in copy.localStorage));
    assert.ok(!('pro-subscription-v1' in copy.localStorage));
    assert.equal(copy.localStorage.theme, 'dark');
    const local = JSON.parse(copy.localStorage['talvenko-study-v1']);
    const ledger = copy.indexedDB[0].stores.find((s) => s.name === 'ledger').records.find((r) => r[0] === 'talvenko-study-v1');
    const stored = JSON.parse(ledger[1]);
    assert.match(local.autoLocalV2.deviceId, UUID4);
    assert.equal(stored.autoLocalV2.deviceId, local.autoLocalV2.deviceId);
    assert.ok(!('privateHistoryV1' in local));
    assert.deepEqual(local.autoLocalV2.slots, [1, 2]);
    assert.deepEqual(copy.transfer, { from: source.createdAt, studyDeviceRotated: true });
    assert.deepEqual(Object.keys(copy).slice(-2), ['manifest', 'transfer']);
    assert.deepEqual(await api.checkIntegrity(copy), copy.manifest);
  });

  test('study texts without a device id stay as they are', async (t) => {
    for (const [name, text] of [['not JSON', 'plain text'], ['no autoLocalV2', '{"solved":1}'], ['empty device id', '{"autoLocalV2":{"deviceId":""}}']]) {
      await t.test(name, async () => {
        const page = newPage();
        page.localStorage.setItem('talvenko-study-v1', text);
        const api = page.TvkStorageSnapshot;
        const copy = await api.prepareTransfer(await api.dump());
        assert.equal(copy.localStorage['talvenko-study-v1'], text);
        assert.equal(copy.transfer.studyDeviceRotated, false);
      });
    }
  });

  test('a page without randomUUID still makes a version-4 id', async () => {
    const page = makePage();
    page.crypto = { subtle: globalThis.crypto.subtle, getRandomValues: (a) => globalThis.crypto.getRandomValues(a) };
    install(page);
    page.localStorage.setItem('talvenko-study-v1', studyText());
    const api = page.TvkStorageSnapshot;
    const ids = new Set();
    for (let i = 0; i < 20; i++) {
      const copy = await api.prepareTransfer(await api.dump());
      const id = JSON.parse(copy.localStorage['talvenko-study-v1']).autoLocalV2.deviceId;
      assert.match(id, UUID4);
      ids.add(id);
    }
    assert.equal(ids.size, 20);
  });

  test('refuses a corrupt or foreign source', async () => {
    const { api, snap } = await fixtureSnapshot();
    await assert.rejects(api.prepareTransfer({ ...copyOf(snap), origin: 'https://x.example' }), rejectsWith('ORIGIN'));
    const cut = copyOf(snap);
    cut.indexedDB.pop();
    await assert.rejects(api.prepareTransfer(cut), rejectsWith('CORRUPT'));
  });
});

describe('preflight', () => {
  test('a differing database version, lower or higher, stops the apply before any write', async (t) => {
    // A higher one would upgrade the site's database behind its back.
    for (const version of [2, 4]) {
      await t.test(`version ${version}`, async () => {
        const { page, api, snap } = await fixtureSnapshot();
        const target = copyOf(snap);
        target.indexedDB[1].version = version;
        target.localStorage.theme = 'light';
        target.indexedDB[0].stores[1].records = [];
        const before = await rawState(page);
        await assert.rejects(api.apply(target), (e) => {
          assert.equal(e.code, 'VERSION');
          assert.equal(e.message, '保存領域の版が違うため戻せません');
          assert.deepEqual(e.mismatch, [`tvk-exam-plans-v1@3!=${version}`]);
          return true;
        });
        assert.deepEqual(await rawState(page), before);
      });
    }
  });

  test('a database that is not on the device passes and is created', async () => {
    const { snap } = await fixtureSnapshot();
    const dest = newPage();
    await createDb(dest.indexedDB, 'talvenko-study-v2', 2, { ledger: {}, sessions: { keyPath: 'id' } });
    await dest.TvkStorageSnapshot.apply(copyOf(snap));
    const state = await rawState(dest);
    assert.equal(state.databases['tvk-exam-plans-v1'].version, 3);
    assert.equal(state.databases['tvk-exam-plans-v1'].stores.plans.records.length, 2);
    assert.equal(state.databases['talvenko-study-v2'].stores.sessions.records.length, 2);
  });

  test('a store missing from a database at the same version is IDB_SCHEMA', async () => {
    const { snap } = await fixtureSnapshot();
    const dest = newPage();
    await createDb(dest.indexedDB, 'talvenko-study-v2', 2, { ledger: {} });
    await assert.rejects(dest.TvkStorageSnapshot.apply(copyOf(snap)), rejectsWith('IDB_SCHEMA', '保存領域の構成が違うため戻せません'));
  });
});
