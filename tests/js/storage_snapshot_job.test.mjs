// The job driver the shell starts with window.__tvkStorageJob(op, nonce).

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { newPage, seedFixture, createDb, rawState, shellFake, deferred } from './helpers/snapshot_env.mjs';

const NONCE = '0123456789abcdef0123456789abcdef';
const copyOf = (v) => JSON.parse(JSON.stringify(v));

async function jobPage(shellOptions = {}, take = null, put = null) {
  const shell = shellFake({ nonce: NONCE, ...shellOptions });
  const page = newPage({ api: shell, take, put });
  await seedFixture(page);
  return { page, shell, api: page.TvkStorageSnapshot };
}

const commands = (shell) => shell.calls.map((c) => c.command);

async function until(cond) {
  for (let i = 0; i < 2000 && !cond(); i++) await new Promise((r) => setImmediate(r));
  assert.ok(cond(), 'condition never held');
}

const FAILED_BEFORE_WRITING = (error) => ({ ok: false, rolledBack: true, error, mismatch: [] });

describe('starting a job', () => {
  test('a malformed nonce or an unknown op does nothing', async () => {
    const { page, shell } = await jobPage();
    const bad = [
      ['backup', NONCE.toUpperCase()],
      ['backup', NONCE.slice(1)],
      ['backup', NONCE + '0'],
      ['backup', NONCE.slice(1) + 'g'],
      ['backup', NONCE + '\n'],
      ['backup', 12345],
      ['backup', null],
      ['delete', NONCE],
      [undefined, NONCE],
    ];
    for (const [op, nonce] of bad) {
      assert.equal(await page.__tvkStorageJob(op, nonce), undefined);
    }
    assert.deepEqual(shell.calls, []);
    await page.__tvkStorageJob('backup', NONCE);
    assert.deepEqual(commands(shell), ['snapshot_put']);
  });

  test('a second job while one runs is ignored', async () => {
    const { page, shell } = await jobPage();
    const gate = deferred();
    shell.setCommand('snapshot_put', () => gate.promise);
    const first = page.__tvkStorageJob('backup', NONCE);
    await until(() => shell.calls.length === 1);
    await page.__tvkStorageJob('backup', 'f'.repeat(32));
    await page.__tvkStorageJob('restore', NONCE);
    assert.equal(shell.calls.length, 1);
    gate.resolve(null);
    await first;
    await page.__tvkStorageJob('backup', NONCE);
    assert.equal(shell.calls.length, 2);
  });
});

describe('backup job', () => {
  test('sends the capture as compact JSON and nothing else', async () => {
    const { page, shell, api } = await jobPage();
    await page.__tvkStorageJob('backup', NONCE);
    assert.deepEqual(commands(shell), ['snapshot_put']);
    const [{ nonce, role, body }] = shell.argsOf('snapshot_put');
    assert.equal(nonce, NONCE);
    assert.equal(role, 'target');
    assert.equal(body, JSON.stringify(JSON.parse(body)));
    const sent = api.parse(body);
    assert.deepEqual(sent.manifest, (await api.dump()).manifest);
    assert.doesNotMatch(body, /secret-token|privateHistoryV1|purchased text/);
    assert.equal(page.reloads, 0);
  });

  test('a failure is reported as rolled back, without a reload', async (t) => {
    const cases = [
      ['the shell refuses the body', { fail: { snapshot_put: 'FORMAT' } }, null, 'FAILED', ['snapshot_put', 'snapshot_done']],
      ['the capture fails', {}, async (page) => {
        const cyclic = {};
        cyclic.self = cyclic;
        await createDb(page.indexedDB, 'loops', 1, { s: { records: [[1, cyclic]] } });
      }, 'UNSUPPORTED_VALUE', ['snapshot_done']],
      ['the done call fails too', { fail: { snapshot_put: 'x', snapshot_done: 'この作業は受け付けていません' } }, null, 'FAILED', ['snapshot_put', 'snapshot_done']],
    ];
    for (const [name, shellOptions, arrange, error, calls] of cases) {
      await t.test(name, async () => {
        const { page, shell } = await jobPage(shellOptions);
        if (arrange) await arrange(page);
        assert.equal(await page.__tvkStorageJob('backup', NONCE), undefined);
        assert.deepEqual(commands(shell), calls);
        const [done] = shell.argsOf('snapshot_done');
        assert.deepEqual(done, { nonce: NONCE, result: FAILED_BEFORE_WRITING(error) });
        assert.deepEqual(Object.keys(done.result), ['ok', 'rolledBack', 'error', 'mismatch']);
        assert.equal(page.reloads, 0);
      });
    }
  });

  test('a capture over the size limit in UTF-8 is not sent', async () => {
    const { page, shell, api } = await jobPage();
    // 3 bytes each in UTF-8: the text is far under the limit in UTF-16 units
    const big = 'あ'.repeat(Math.ceil(api.MAX_BYTES / 3));
    await createDb(page.indexedDB, 'big', 1, { s: { records: [[1, big]] } });
    await page.__tvkStorageJob('backup', NONCE);
    assert.deepEqual(commands(shell), ['snapshot_done']);
    assert.deepEqual(shell.argsOf('snapshot_done')[0].result, FAILED_BEFORE_WRITING('TOO_LARGE'));
  });
});

describe('restore and transfer jobs', () => {
  test('restore: pre copy, take, apply, done, reload', async () => {
    const { page, shell, api } = await jobPage();
    const backupState = await rawState(page);
    const backup = JSON.stringify(await api.dump());
    shell.setCommand('snapshot_take', () => backup);
    page.localStorage.setItem('theme', 'light');
    await createDb(page.indexedDB, 'tvk-exam-plans-v1', 3, { plans: { records: [[null, { exam: 'N3', n: 1, code: 'z' }]] } });
    const preManifest = (await api.dump()).manifest;

    await page.__tvkStorageJob('restore', NONCE);
    assert.deepEqual(commands(shell), ['snapshot_put', 'snapshot_take', 'snapshot_done']);
    const [put] = shell.argsOf('snapshot_put');
    assert.equal(put.role, 'pre');
    assert.deepEqual(api.parse(put.body).manifest, preManifest);
    const [done] = shell.argsOf('snapshot_done');
    assert.deepEqual(done, { nonce: NONCE, result: { ok: true, rolledBack: false, error: null, mismatch: [] } });
    assert.deepEqual(Object.keys(done.result), ['ok', 'rolledBack', 'error', 'mismatch']);
    assert.equal(page.reloads, 1);
    assert.deepEqual(await rawState(page), backupState);
  });

  test("with the web process's take the text comes from it, as it is, and never as a command's answer", async (t) => {
    let backup = null;
    const takes = [];
    const bytes = (text) => new TextEncoder().encode(text);
    const cases = [
      ['the text', (nonce) => { takes.push(nonce); return Promise.resolve(bytes(backup)); }, { ok: true, rolledBack: false, error: null, mismatch: [] }, 1],
      ['bytes that are not UTF-8', () => Promise.resolve(new Uint8Array([0x7b, 0xff, 0x7d])), FAILED_BEFORE_WRITING('FORMAT'), 0],
      ['the text behind a byte order mark', () => Promise.resolve(bytes('\ufeff' + backup)), FAILED_BEFORE_WRITING('FORMAT'), 0],
      ['no bytes at all', () => Promise.resolve(null), FAILED_BEFORE_WRITING('FORMAT'), 0],
      ['a refusal', () => Promise.reject('Command snapshot_take not allowed by ACL'), FAILED_BEFORE_WRITING('FAILED'), 0],
      ['a take that throws', () => { throw new Error('gone'); }, FAILED_BEFORE_WRITING('FAILED'), 0],
    ];
    for (const [name, take, result, reloads] of cases) {
      await t.test(name, async () => {
        const { page, shell, api } = await jobPage({}, take);
        backup = JSON.stringify(await api.dump());
        const before = await rawState(page);
        page.localStorage.setItem('theme', 'light');
        const changed = await rawState(page);
        await page.__tvkStorageJob('restore', NONCE);
        assert.deepEqual(commands(shell), ['snapshot_put', 'snapshot_done']);
        assert.deepEqual(shell.argsOf('snapshot_done')[0].result, result);
        assert.equal(page.reloads, reloads);
        assert.deepEqual(await rawState(page), reloads ? before : changed);
      });
    }
    assert.deepEqual(takes, [NONCE]);
  });

  test("with the web process's put the texts go to it as they are, and never as a command's body", async (t) => {
    const cases = [
      ['a backup', 'backup', () => Promise.resolve(null), ['target'], []],
      ['a backup the shell refuses', 'backup', () => Promise.reject('FORMAT'), ['target'], ['snapshot_done']],
      ['a put that throws', 'backup', () => { throw new Error('gone'); }, ['target'], ['snapshot_done']],
      ["a restore's pre copy", 'restore', () => Promise.resolve(null), ['pre'], ['snapshot_take', 'snapshot_done']],
      ["a refused pre copy", 'restore', () => Promise.reject('控えを保存できませんでした'), ['pre'], ['snapshot_done']],
    ];
    for (const [name, op, answer, roles, calls] of cases) {
      await t.test(name, async () => {
        const puts = [];
        const { page, shell, api } = await jobPage({}, null, (nonce, role, text) => {
          puts.push({ nonce, role, text });
          return answer();
        });
        const manifest = (await api.dump({ mode: 'backup' })).manifest;
        await page.__tvkStorageJob(op, NONCE);
        assert.deepEqual(puts.map((p) => p.role), roles);
        assert.ok(puts.every((p) => p.nonce === NONCE));
        // The capture as compact JSON, handed over as the string it is.
        assert.equal(typeof puts[0].text, 'string');
        assert.equal(puts[0].text, JSON.stringify(JSON.parse(puts[0].text)));
        assert.deepEqual(api.parse(puts[0].text).manifest, manifest);
        assert.deepEqual(commands(shell), calls);
        // The restore's take is still the command's; this fake shell never saw the pre copy.
        if (calls.includes('snapshot_done'))
          assert.deepEqual(shell.argsOf('snapshot_done')[0].result, FAILED_BEFORE_WRITING('FAILED'));
        assert.equal(page.reloads, 0);
      });
    }
  });

  test('failures before writing leave the storage and the page alone', async (t) => {
    const cases = [
      ['a snapshot of another origin', { take: 'ORIGIN-TEXT' }, 'ORIGIN', ['snapshot_put', 'snapshot_take', 'snapshot_done']],
      ['a text that is not JSON', { take: '{"format"' }, 'FORMAT', ['snapshot_put', 'snapshot_take', 'snapshot_done']],
      ['no text at all', { take: null }, 'FORMAT', ['snapshot_put', 'snapshot_take', 'snapshot_done']],
      ['a refused take', { fail: { snapshot_take: '戻す前の控えがありません' } }, 'FAILED', ['snapshot_put', 'snapshot_take', 'snapshot_done']],
      ['a pre copy the shell could not save', { fail: { snapshot_put: '控えを保存できませんでした' } }, 'FAILED', ['snapshot_put', 'snapshot_done']],
    ];
    for (const [name, shellOptions, error, calls] of cases) {
      await t.test(name, async () => {
        const { page, shell, api } = await jobPage(shellOptions);
        if (shellOptions.take === 'ORIGIN-TEXT') {
          const foreign = { ...(await api.dump()), origin: 'https://other.example' };
          shell.setCommand('snapshot_take', () => JSON.stringify(foreign));
        }
        const before = await rawState(page);
        await page.__tvkStorageJob('restore', NONCE);
        assert.deepEqual(commands(shell), calls);
        assert.deepEqual(shell.argsOf('snapshot_done')[0].result, FAILED_BEFORE_WRITING(error));
        assert.equal(page.reloads, 0);
        assert.deepEqual(await rawState(page), before);
      });
    }
  });

  test('failures after the pre copy roll back and reload', async (t) => {
    const cases = [
      ['a changed digest', (s) => { s.manifest.sha256 = 'f'.repeat(64); }, 'CORRUPT', []],
      ['a database version of another app version', async (s, api) => {
        s.indexedDB.find((d) => d.name === 'tvk-exam-plans-v1').version = 2;
        s.manifest = await api.manifest(s);
      }, 'VERSION', ['tvk-exam-plans-v1@3!=2']],
    ];
    for (const [name, mutate, error, mismatch] of cases) {
      await t.test(name, async () => {
        const { page, shell, api } = await jobPage();
        const target = copyOf(await api.dump());
        await mutate(target, api);
        shell.setCommand('snapshot_take', () => JSON.stringify(target));
        const before = await rawState(page);
        await page.__tvkStorageJob('restore', NONCE);
        assert.deepEqual(shell.argsOf('snapshot_done')[0].result, { ok: false, rolledBack: true, error, mismatch });
        assert.equal(page.reloads, 1);
        assert.deepEqual(await rawState(page), before);
      });
    }
  });

  test('the page reloads after writing even when the done call fails', async () => {
    const { page, shell, api } = await jobPage({ fail: { snapshot_done: 'この作業は受け付けていません' } });
    const target = JSON.stringify(await api.dump());
    shell.setCommand('snapshot_take', () => target);
    assert.equal(await page.__tvkStorageJob('restore', NONCE), undefined);
    assert.deepEqual(commands(shell), ['snapshot_put', 'snapshot_take', 'snapshot_done']);
    assert.equal(page.reloads, 1);
  });

  test('transfer: another device\'s snapshot keeps this device\'s keys', async () => {
    const source = newPage();
    await seedFixture(source);
    const text = JSON.stringify(await source.TvkStorageSnapshot.dump());
    const shell = shellFake({ nonce: NONCE, take: text });
    const page = newPage({ api: shell });
    page.localStorage.setItem('tvk-device-v1', 'device-B');
    await page.__tvkStorageJob('transfer', NONCE);
    assert.deepEqual(shell.argsOf('snapshot_done')[0].result, { ok: true, rolledBack: false, error: null, mismatch: [] });
    assert.equal(page.localStorage.getItem('tvk-device-v1'), 'device-B');
    assert.equal(page.localStorage.getItem('theme'), 'dark');
    assert.notEqual(JSON.parse(page.localStorage.getItem('talvenko-study-v1')).autoLocalV2.deviceId, 'old-device-id');
    assert.equal(page.reloads, 1);
    // the pre copy carried this device's own keys
    assert.equal(JSON.parse(shell.state.pre).localStorage['tvk-device-v1'], 'device-B');
  });
});
