// The page bridge script, run in a jsdom window the way the shell injects it.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import jsdom from 'jsdom';
import FakeTimers from '@sinonjs/fake-timers';
import { createPageApi, deferred } from './helpers/page_api_fake.mjs';

const { JSDOM, requestInterceptor } = jsdom;

const SITE = 'https://localhost:8443';
const SCHEME = 'com.talvenkoquiz.desktop';
const CB = `${SCHEME}://auth-callback`;
const SOURCE = readFileSync(new URL('../../src/lib/bridge.js', import.meta.url), 'utf8');
const ORIGINS_TEXT = JSON.stringify([SITE]);

// The shell's substitution: scheme first, then the origin list.
const BRIDGE = SOURCE.split('__TVK_SCHEME__').join(SCHEME).split('__TVK_ORIGINS__').join(ORIGINS_TEXT);

const MANIFEST_PAGE =
  '<!doctype html><html><head><link rel="manifest" href="/app.webmanifest"></head><body></body></html>';
const PLAIN_PAGE = '<!doctype html><html><head></head><body></body></html>';

const ERR_NO_BRIDGE = '殻の橋が使えません';
const ERR_NO_EVENTS = 'ログインの戻りを受け取れません';
const ERR_OPTIONS = 'ログイン設定が正しくありません';
const ERR_BUSY = 'ログインを進めています';
const ERR_LEFTOVER = '前のログインの処理が残っています。画面を開き直してください';
const ERR_TIMEOUT = 'ログインの待ち時間が過ぎました';
const ERR_CANCELLED = 'ログインがキャンセルされました';
const ERR_OPEN = 'ログイン画面を開けませんでした';

const flush = () => new Promise((resolve) => setImmediate(resolve));
const plain = (value) => JSON.parse(JSON.stringify(value));

const unhandled = [];
process.on('unhandledRejection', (reason) => unhandled.push(reason));

const open = [];
afterEach(async () => {
  for (const page of open.splice(0)) {
    if (page.clock) page.clock.uninstall();
    page.window.close();
  }
  await flush();
  await flush();
  assert.deepEqual(unhandled.splice(0), [], 'no unhandled rejection');
});

// A window that afterEach closes, also when a test fails half-way: an
// installed copy left running would keep its interval timer alive.
function dom(html, options) {
  const created = new JSDOM(html, { runScripts: 'outside-only', ...options });
  open.push({ window: created.window });
  return created;
}

// Opens a page, puts the fake page API and the status function in place,
// and runs the bridge once the document is parsed.
async function load({
  url = SITE + '/',
  html = MANIFEST_PAGE,
  fake = createPageApi(),
  api = fake.api,
  status,
  script = BRIDGE,
} = {}) {
  const window = new JSDOM(html, { url, runScripts: 'outside-only' }).window;
  await new Promise((resolve) => window.addEventListener('DOMContentLoaded', resolve));
  const clock = FakeTimers.withGlobal(window).install({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'],
  });
  if (api !== undefined) window.__PLATFORM__ = api;
  if (status !== undefined) window.TvkDesktopStatus = status;
  window.eval(script);
  const page = { window, fake, clock, desktop: window.TvkDesktop };
  open.push(page);
  await flush();
  return page;
}

// Follows a promise without leaving it unhandled.
function track(promise) {
  const record = { state: 'pending', value: undefined, error: undefined };
  promise.then(
    (value) => Object.assign(record, { state: 'resolved', value }),
    (error) => Object.assign(record, { state: 'rejected', error }),
  );
  return record;
}

function hexId(n) {
  return n.toString(16).padStart(64, '0');
}

function entry(n, url = `${CB}?code=c${n}`) {
  return { id: hexId(n), url, created_at: 1700000000000 + n };
}

describe('installation', () => {
  test('the filled text opens with the comment and keeps no placeholder', () => {
    assert.equal(
      BRIDGE.split('\n')[0],
      '// Native API and read-only progress forwarding. Site code owns UI and PKCE.',
    );
    assert.ok(!BRIDGE.includes('__TVK_'));
    assert.ok(SOURCE.includes("'__TVK_SCHEME__'"));
    assert.match(SOURCE, /=\s*__TVK_ORIGINS__\s*;/);
  });

  test('a site page gets the frozen page object with exactly its members', async () => {
    const { window, desktop } = await load();
    assert.ok(Object.isFrozen(desktop));
    assert.deepEqual(Object.keys(desktop), [
      'platform', 'callbackScheme', 'authenticate', 'onAuthCallback',
      'ackAuthCallback', 'openExternal', 'focusAiTab', 'refreshStatus',
    ]);
    assert.equal(desktop.platform, 'webkitgtk');
    assert.equal(desktop.callbackScheme, SCHEME);
    assert.equal(window.TvkDesktop, desktop);
  });

  for (const [name, url] of [
    ['another origin', 'https://example.com/'],
    ['plain http on the listed host', 'http://localhost:8443/'],
    ['another port', 'https://localhost:8444/'],
    ['the asset origin of the offline page', 'tvk-asset://localhost/offline.html?to=%2F'],
  ]) {
    test(`nothing is installed on ${name}`, async () => {
      const { window, fake, clock } = await load({ url });
      clock.tick(60000);
      window.document.dispatchEvent(new window.Event('visibilitychange'));
      await flush();
      assert.equal(window.TvkDesktop, undefined);
      assert.deepEqual(fake.calls, []);
      assert.equal(fake.listenerCount('tvk-auth-callback'), 0);
    });
  }

  test('nothing is installed in a frame of a site page', async () => {
    const top = dom('<!doctype html><body></body>', {
      url: SITE + '/',
      resources: {
        interceptors: [
          requestInterceptor(() => new Response(MANIFEST_PAGE, { headers: { 'Content-Type': 'text/html' } })),
        ],
      },
    });
    const frame = top.window.document.createElement('iframe');
    frame.src = SITE + '/frame.html';
    const loadedFrame = new Promise((resolve) => { frame.onload = resolve; });
    top.window.document.body.appendChild(frame);
    await loadedFrame;
    const inner = frame.contentWindow;
    assert.equal(inner.location.origin, SITE);
    const fake = createPageApi();
    inner.__PLATFORM__ = fake.api;
    inner.eval(BRIDGE);
    await flush();
    assert.equal(inner.TvkDesktop, undefined);
    assert.deepEqual(fake.calls, []);
  });

  test('a second copy in the same document does nothing', async () => {
    const { window, fake, clock, desktop } = await load();
    window.eval(BRIDGE);
    await flush();
    assert.equal(window.TvkDesktop, desktop);
    assert.equal(fake.countOf('page_ok'), 1);
    assert.equal(fake.countOf('set_status'), 1);
    assert.equal(fake.listenerCount('tvk-auth-callback'), 1);
    clock.tick(30000);
    assert.equal(fake.countOf('set_status'), 2);
  });

  test('a page that set TvkDesktop itself keeps it', async () => {
    const { window } = dom(MANIFEST_PAGE, { url: SITE + '/' });
    const fake = createPageApi();
    window.__PLATFORM__ = fake.api;
    window.TvkDesktop = 'site';
    window.eval(BRIDGE);
    await flush();
    assert.equal(window.TvkDesktop, 'site');
    assert.deepEqual(fake.calls, []);
  });

  test('the snapshot script the shell appends still runs after the bridge', async () => {
    const snapshot = 'window.snapshotRan = (window.snapshotRan || 0) + 1;';
    const guarded =
      '(function(){var O=' + ORIGINS_TEXT +
      ';if(!/^(https?:)$/.test(location.protocol)||O.indexOf(location.origin)<0||window.top!==window)return;' +
      '\n' + snapshot + '\n})();';
    const script = BRIDGE + '\n' + guarded;
    const site = await load({ script });
    assert.equal(site.window.snapshotRan, 1);
    assert.equal(typeof site.desktop.authenticate, 'function');
    const other = await load({ script, url: 'https://example.com/' });
    assert.equal(other.window.snapshotRan, undefined);
  });
});

describe('page load reports', () => {
  for (const [name, html, pageOk] of [
    ['with a manifest link', MANIFEST_PAGE, 1],
    ['without a manifest link', PLAIN_PAGE, 0],
  ]) {
    test(`status at load, every 30000 ms and on visibility changes, page_ok ${pageOk} time(s) ${name}`, async () => {
      const { window, fake, clock } = await load({ html });
      assert.deepEqual(fake.argsOf('page_ok'), pageOk ? [{}] : []);
      assert.equal(fake.countOf('set_status'), 1);
      clock.tick(29999);
      assert.equal(fake.countOf('set_status'), 1);
      clock.tick(1);
      assert.equal(fake.countOf('set_status'), 2);
      clock.tick(60000);
      assert.equal(fake.countOf('set_status'), 4);
      window.document.dispatchEvent(new window.Event('visibilitychange'));
      window.document.dispatchEvent(new window.Event('visibilitychange'));
      assert.equal(fake.countOf('set_status'), 6);
      assert.equal(fake.countOf('page_ok'), pageOk);
    });
  }

  test('after the document finished loading, the reports go out at once', async () => {
    const { window } = dom(MANIFEST_PAGE, { url: SITE + '/' });
    await new Promise((resolve) => window.addEventListener('load', resolve));
    const fake = createPageApi();
    window.__PLATFORM__ = fake.api;
    window.eval(BRIDGE);
    // No await: ready ran inside the script itself.
    assert.deepEqual(fake.calls.map((c) => c.command), ['page_ok', 'set_status']);
  });

  test('at document start the reports wait for DOMContentLoaded and see the parsed head', async () => {
    const { window } = dom(PLAIN_PAGE, { url: SITE + '/' });
    const fake = createPageApi();
    window.__PLATFORM__ = fake.api;
    assert.equal(window.document.readyState, 'loading');
    window.eval(BRIDGE);
    const link = window.document.createElement('link');
    link.rel = 'manifest';
    window.document.head.appendChild(link);
    assert.deepEqual(fake.calls, []);
    await new Promise((resolve) => window.addEventListener('DOMContentLoaded', resolve));
    assert.equal(fake.countOf('page_ok'), 1);
    assert.equal(fake.countOf('set_status'), 1);
  });

  test('failing reports are ignored', async () => {
    const fake = createPageApi({
      commands: {
        page_ok: () => { throw 'この画面では殻の機能を使えません'; },
        set_status: () => { throw 'refused'; },
      },
    });
    const { window, clock } = await load({ fake });
    clock.tick(30000);
    window.document.dispatchEvent(new window.Event('visibilitychange'));
    await flush();
    assert.equal(fake.countOf('set_status'), 3);
    // afterEach checks that none of these rejections went unhandled.
  });
});

describe('validCallback', () => {
  const long = (n, ch = 'a') => ch.repeat(n);
  const rows = [
    ['a code', { url: `${CB}?code=abc` }, true],
    ['a code with "/" as path', { url: `${CB}/?code=abc` }, true],
    ['an error code', { url: `${CB}?error=access_denied` }, true],
    ['an error code of 64 characters', { url: `${CB}?error=${long(64)}` }, true],
    ['a code of 4096 characters', { url: `${CB}?code=${long(4096)}` }, true],
    ['a code of 4097 characters', { url: `${CB}?code=${long(4097)}` }, false],
    ['a percent-encoded code within the limit', { url: `${CB}?code=${'%41'.repeat(4096)}` }, true],
    ['an error code of 65 characters', { url: `${CB}?error=${long(65)}` }, false],
    ['an upper-case error code', { url: `${CB}?error=Access_denied` }, false],
    ['an empty error code', { url: `${CB}?error=` }, false],
    ['an error code with "-"', { url: `${CB}?error=access-denied` }, false],
    ['an empty code', { url: `${CB}?code=` }, false],
    ['a code key without "="', { url: `${CB}?code` }, false],
    ['a code with an encoded space', { url: `${CB}?code=a%20b` }, false],
    ['a code with "+" (a space once decoded)', { url: `${CB}?code=a+b` }, false],
    ['a code with a tab', { url: `${CB}?code=a%09b` }, false],
    ['a code with a no-break space', { url: `${CB}?code=a%C2%A0b` }, false],
    ['a code with NUL', { url: `${CB}?code=a%00b` }, false],
    ['a code with DEL', { url: `${CB}?code=a%7Fb` }, false],
    ['a code and a second pair', { url: `${CB}?code=abc&state=x` }, false],
    ['a repeated code key', { url: `${CB}?code=abc&code=abc` }, false],
    ['an error and a code', { url: `${CB}?error=x&code=abc` }, false],
    ['another key', { url: `${CB}?state=abc` }, false],
    ['no query', { url: CB }, false],
    ['a fragment', { url: `${CB}?code=abc#x` }, false],
    ['a port', { url: `${SCHEME}://auth-callback:8080?code=abc` }, false],
    ['a user name', { url: `${SCHEME}://user@auth-callback?code=abc` }, false],
    ['a password', { url: `${SCHEME}://:pw@auth-callback?code=abc` }, false],
    ['another host', { url: `${SCHEME}://other?code=abc` }, false],
    ['a path', { url: `${CB}/x?code=abc` }, false],
    ['another scheme', { url: 'https://auth-callback/?code=abc' }, false],
    ['a text that is no URL', { url: 'auth-callback?code=abc' }, false],
    ['a url that is not a string', { url: 42 }, false],
    ['an upper-case id', { id: 'A'.repeat(64) }, false],
    ['a 63-character id', { id: 'a'.repeat(63) }, false],
    ['a 65-character id', { id: 'a'.repeat(65) }, false],
    ['an id with a non-hex letter', { id: 'g' + 'a'.repeat(63) }, false],
    ['an id that is not a string', { id: 7 }, false],
  ];

  test('only well-formed callbacks reach the site', async () => {
    const { fake, desktop } = await load();
    const seen = [];
    desktop.onAuthCallback((result) => { seen.push(plain(result)); });
    await flush();
    const expected = [];
    const nameOf = new Map();
    rows.forEach(([name, shape, ok], n) => {
      const cb = { id: hexId(n + 1), url: `${CB}?code=x`, created_at: 1, ...shape };
      nameOf.set(cb.id, name);
      fake.emit('tvk-auth-callback', cb);
      if (ok) expected.push({ id: cb.id, url: cb.url });
    });
    fake.emit('tvk-auth-callback', null);
    fake.emit('tvk-auth-callback', undefined);
    await flush();
    // Row names first, so a failure says which case went wrong.
    const names = (list) => list.map((r) => nameOf.get(r.id));
    assert.deepEqual(names(seen), names(expected));
    assert.deepEqual(seen, expected);
  });
});

describe('validStatus and the sent copy', () => {
  const good = () => ({
    day: '2024-05-01',
    updatedAt: 1714521600000,
    answers: 12,
    minutes: 30,
    plan: '今日は復習',
    goals: [{ kind: 'solve', done: 3, target: 10 }, { kind: 'understand', done: 0, target: 2 }],
    goalDone: 3,
    goalTarget: 12,
  });
  const astral = '\u{1F600}'.repeat(200);
  const rows = [
    ['the full status', (s) => s, true],
    ['null plan, goal totals and no goals', (s) => Object.assign(s, { plan: null, goalDone: null, goalTarget: null, goals: [] }), true],
    ['counts at 4294967295', (s) => Object.assign(s, { answers: 4294967295, minutes: 0 }), true],
    ['updatedAt at 2^53 - 1', (s) => Object.assign(s, { updatedAt: 2 ** 53 - 1 }), true],
    ['a plan of 200 code units', (s) => Object.assign(s, { plan: 'あ'.repeat(200) }), true],
    ['plan absent', (s) => { delete s.plan; return s; }, false],
    ['goalDone undefined', (s) => Object.assign(s, { goalDone: undefined }), false],
    ['goalTarget absent', (s) => { delete s.goalTarget; return s; }, false],
    ['two goals of one kind', (s) => Object.assign(s, { goals: [s.goals[0], { ...s.goals[0] }] }), false],
    ['three goals', (s) => Object.assign(s, { goals: [...s.goals, { kind: 'solve', done: 0, target: 0 }] }), false],
    ['a negative count', (s) => Object.assign(s, { answers: -1 }), false],
    ['a count of 4294967296', (s) => Object.assign(s, { minutes: 4294967296 }), false],
    ['a fractional count', (s) => Object.assign(s, { goalDone: 1.5 }), false],
    ['a count given as text', (s) => Object.assign(s, { answers: '12' }), false],
    ['a NaN count', (s) => Object.assign(s, { minutes: NaN }), false],
    ['a negative goal count', (s) => { s.goals[0].done = -1; return s; }, false],
    ['an unknown goal kind', (s) => { s.goals[0].kind = 'read'; return s; }, false],
    ['a null goal', (s) => Object.assign(s, { goals: [null] }), false],
    ['goals that are no array', (s) => Object.assign(s, { goals: { 0: s.goals[0], length: 1 } }), false],
    ['a day without leading zeros', (s) => Object.assign(s, { day: '2024-5-1' }), false],
    ['a day with a line feed after it', (s) => Object.assign(s, { day: '2024-05-01\n' }), false],
    ['updatedAt 0', (s) => Object.assign(s, { updatedAt: 0 }), false],
    ['updatedAt 2^53', (s) => Object.assign(s, { updatedAt: 2 ** 53 }), false],
    ['a plan of 201 code units', (s) => Object.assign(s, { plan: 'a'.repeat(201) }), false],
    ['a plan of 200 characters outside the BMP', (s) => Object.assign(s, { plan: astral }), false],
    ['a plan that is no text', (s) => Object.assign(s, { plan: 5 }), false],
    ['no status at all', () => null, false],
    ['a promise of the status', (s) => Promise.resolve(s), false],
  ];

  test('invalid statuses send null, valid ones a fresh copy', async () => {
    let make = () => good();
    const { fake, desktop } = await load({ status: () => make() });
    for (const [name, change, ok] of rows) {
      make = () => change(good());
      const source = make();
      await desktop.refreshStatus();
      const sent = fake.argsOf('set_status').at(-1);
      assert.deepEqual(Object.keys(sent), ['status'], name);
      if (!ok) {
        assert.equal(sent.status, null, name);
        continue;
      }
      assert.deepEqual(sent.status, plain(source), name);
    }
  });

  test('the copy has exactly the status keys in order, and nothing else', async () => {
    const scrambled = {
      extra: 'drop me',
      goalTarget: 12,
      goals: [{ target: 10, note: 'drop', done: 3, kind: 'solve' }],
      plan: null,
      goalDone: 3,
      minutes: 30,
      answers: 12,
      updatedAt: 1714521600000,
      day: '2024-05-01',
    };
    const { fake } = await load({ status: () => scrambled });
    const sent = fake.argsOf('set_status')[0].status;
    assert.deepEqual(Object.keys(sent), ['day', 'updatedAt', 'answers', 'minutes', 'plan', 'goals', 'goalDone', 'goalTarget']);
    assert.deepEqual(Object.keys(sent.goals[0]), ['kind', 'done', 'target']);
    assert.deepEqual(sent.goals, [{ kind: 'solve', done: 3, target: 10 }]);
  });

  for (const [name, status] of [
    ['throws', () => { throw new Error('site broke'); }],
    ['is not a function', { day: '2024-05-01' }],
  ]) {
    test(`a TvkDesktopStatus that ${name} sends null`, async () => {
      const { fake } = await load({ status });
      assert.deepEqual(fake.argsOf('set_status'), [{ status: null }]);
    });
  }

  test('refreshStatus passes the answer and the rejection of set_status on', async () => {
    const fake = createPageApi();
    const { desktop } = await load({ fake });
    fake.setCommand('set_status', () => 'stored');
    assert.equal(await desktop.refreshStatus(), 'stored');
    fake.setCommand('set_status', () => { throw 'bad status'; });
    await assert.rejects(desktop.refreshStatus(), (err) => err === 'bad status');
  });
});

describe('delivery', () => {
  test('a callback reaches the site once, by event and by drain', async () => {
    const { fake, desktop } = await load();
    const login = track(desktop.authenticate({ url: 'https://auth.example/authorize', callbackScheme: SCHEME }));
    await flush();
    fake.pushCallback(entry(1));
    await flush();
    assert.equal(login.state, 'resolved');
    assert.deepEqual(plain(login.value), { id: hexId(1), url: `${CB}?code=c1` });
    assert.deepEqual(Object.keys(login.value), ['id', 'url']);
    // Not acknowledged yet: still queued in the shell, and the event repeats.
    const seen = [];
    desktop.onAuthCallback((r) => { seen.push(r.id); });
    fake.emit('tvk-auth-callback', entry(1));
    await flush();
    assert.deepEqual(seen, []);
  });

  test('a callback drained to the handler is not handed over again by its event', async () => {
    const fake = createPageApi();
    fake.pushCallback(entry(2), { announce: false });
    const { desktop } = await load({ fake });
    const seen = [];
    desktop.onAuthCallback((r) => { seen.push(r.id); });
    await flush();
    fake.emit('tvk-auth-callback', entry(2));
    await flush();
    assert.deepEqual(seen, [hexId(2)]);
  });

  test('a callback with nobody waiting is kept for the next drain', async () => {
    const { fake, desktop } = await load();
    fake.pushCallback(entry(3));
    await flush();
    const seen = [];
    desktop.onAuthCallback((r) => { seen.push(plain(r)); });
    await flush();
    assert.deepEqual(seen, [{ id: hexId(3), url: `${CB}?code=c3` }]);
  });

  for (const [name, failing] of [
    ['throws', () => { throw new Error('site broke'); }],
    ['rejects', () => Promise.reject(new Error('site broke'))],
  ]) {
    test(`a recovery handler that ${name} is offered the callback again at the next drain`, async () => {
      const { fake, desktop } = await load();
      let calls = 0;
      desktop.onAuthCallback(() => { calls++; return failing(); });
      await flush();
      fake.pushCallback(entry(4));
      await flush();
      assert.equal(calls, 1);
      const seen = [];
      desktop.onAuthCallback((r) => { seen.push(r.id); });
      await flush();
      assert.deepEqual(seen, [hexId(4)]);
    });
  }

  test('deliveries run one after another, waiting for the handler', async () => {
    const { fake, desktop } = await load();
    const gate = deferred();
    const log = [];
    desktop.onAuthCallback(async (r) => {
      log.push(`start ${r.id.slice(-1)}`);
      if (r.id === hexId(5)) await gate.promise;
      log.push(`end ${r.id.slice(-1)}`);
    });
    await flush();
    fake.pushCallback(entry(5));
    fake.pushCallback(entry(6));
    await flush();
    assert.deepEqual(log, ['start 5']);
    gate.resolve();
    await flush();
    assert.deepEqual(log, ['start 5', 'end 5', 'start 6', 'end 6']);
  });

  test('onAuthCallback refuses a non-function, and a remover only removes its own handler', async () => {
    const { window, fake, desktop } = await load();
    for (const bad of [undefined, null, 'handler', {}]) {
      assert.throws(() => desktop.onAuthCallback(bad), (err) =>
        err instanceof window.TypeError && err.message === 'callback must be a function');
    }
    const seen = [];
    const removeFirst = desktop.onAuthCallback(() => { seen.push('first'); });
    const removeSecond = desktop.onAuthCallback(() => { seen.push('second'); });
    removeFirst();
    fake.pushCallback(entry(7));
    await flush();
    assert.deepEqual(seen, ['second']);
    removeSecond();
    fake.pushCallback(entry(8));
    await flush();
    assert.deepEqual(seen, ['second']);
  });
});

describe('authenticate', () => {
  const OPTS = { url: 'https://auth.example/authorize?x=1', callbackScheme: SCHEME };

  test('drains, opens the sheet with the URL only, and resolves with the callback', async () => {
    const { fake, desktop } = await load();
    const login = track(desktop.authenticate({ ...OPTS, extra: 1 }));
    await flush();
    assert.deepEqual(fake.calls.slice(2).map((c) => c.command), ['get_auth_callbacks', 'get_auth_callbacks', 'open_auth']);
    assert.deepEqual(fake.argsOf('open_auth'), [{ url: OPTS.url }]);
    assert.deepEqual(fake.argsOf('get_auth_callbacks'), [{}, {}]);
    assert.equal(login.state, 'pending');
    fake.pushCallback(entry(9, `${CB}?error=access_denied`));
    await flush();
    assert.deepEqual(plain(login.value), { id: hexId(9), url: `${CB}?error=access_denied` });
  });

  test('no login starts before both login events are subscribed', async () => {
    const gate = deferred();
    const fake = createPageApi({ listenGate: gate.promise });
    const { desktop } = await load({ fake });
    const login = track(desktop.authenticate(OPTS));
    await flush();
    assert.equal(fake.countOf('get_auth_callbacks'), 0);
    gate.resolve();
    await flush();
    assert.equal(fake.countOf('open_auth'), 1);
    assert.equal(fake.listenerCount('tvk-auth-ended'), 1);
    assert.equal(login.state, 'pending');
  });

  for (const [name, opts] of [
    ['no options', undefined],
    ['null', null],
    ['no url', { callbackScheme: SCHEME }],
    ['a url that is no text', { url: new URL('https://auth.example/'), callbackScheme: SCHEME }],
    ['no scheme', { url: OPTS.url }],
    ['another scheme', { url: OPTS.url, callbackScheme: 'com.example.app' }],
  ]) {
    test(`rejects ${name} before calling the shell`, async () => {
      const { fake, desktop } = await load();
      await assert.rejects(desktop.authenticate(opts), { message: ERR_OPTIONS });
      assert.equal(fake.countOf('get_auth_callbacks'), 0);
    });
  }

  test('a second login while one is pending is refused and leaves the first alone', async () => {
    const { fake, desktop } = await load();
    const first = track(desktop.authenticate(OPTS));
    await flush();
    await assert.rejects(desktop.authenticate(OPTS), { message: ERR_BUSY });
    assert.equal(fake.countOf('open_auth'), 1);
    fake.pushCallback(entry(10));
    await flush();
    assert.equal(first.state, 'resolved');
  });

  // Two logins started together; `held` picks the get_auth_callbacks call
  // (counted from 1) of the second one that is held until the first is pending.
  for (const [name, held] of [['its drain', 2], ['its second look at the queue', 4]]) {
    test(`a login that became pending during ${name} makes the other one busy`, async () => {
      const gate = deferred();
      let n = 0;
      const fake = createPageApi({
        commands: { get_auth_callbacks: () => (++n === held ? gate.promise.then(() => []) : []) },
      });
      const { desktop } = await load({ fake });
      const first = track(desktop.authenticate(OPTS));
      const second = track(desktop.authenticate(OPTS));
      await flush();
      assert.equal(fake.countOf('open_auth'), 1);
      gate.resolve();
      await flush();
      assert.equal(second.state, 'rejected');
      assert.equal(second.error.message, ERR_BUSY);
      assert.equal(fake.countOf('open_auth'), 1);
      fake.pushCallback(entry(11));
      await flush();
      assert.equal(first.state, 'resolved');
    });
  }

  test('a callback still queued after the drain refuses the login', async () => {
    const fake = createPageApi();
    fake.pushCallback(entry(12), { announce: false });
    const { desktop } = await load({ fake });
    await assert.rejects(desktop.authenticate(OPTS), { message: ERR_LEFTOVER });
    assert.equal(fake.countOf('open_auth'), 0);
  });

  test('a rejected open_auth ends the login with its own text and frees the slot', async () => {
    const fake = createPageApi({ commands: { open_auth: () => { throw 'ログインURLが正しくありません'; } } });
    const { desktop } = await load({ fake });
    await assert.rejects(desktop.authenticate(OPTS), (err) => err.message === ERR_OPEN && err.code === undefined);
    fake.setCommand('open_auth', () => null);
    const again = track(desktop.authenticate(OPTS));
    await flush();
    assert.equal(fake.countOf('open_auth'), 2);
    assert.equal(again.state, 'pending');
  });

  test('a failing drain is passed on unchanged', async () => {
    const fake = createPageApi({ commands: { get_auth_callbacks: () => { throw 'ログインの戻りを保存できませんでした'; } } });
    const { desktop } = await load({ fake });
    await assert.rejects(desktop.authenticate(OPTS), (err) => err === 'ログインの戻りを保存できませんでした');
    assert.equal(fake.countOf('open_auth'), 0);
  });

  for (const [name, payload, message, code] of [
    ['cancelled', { reason: 'cancelled' }, ERR_CANCELLED, 'TVK_CANCELLED'],
    ['busy', { reason: 'busy' }, ERR_BUSY, undefined],
    ['failed', { reason: 'failed' }, ERR_OPEN, undefined],
    ['an unknown reason', { reason: 'other' }, ERR_OPEN, undefined],
    ['no reason', {}, ERR_OPEN, undefined],
    ['no payload', null, ERR_OPEN, undefined],
  ]) {
    test(`tvk-auth-ended with ${name} ends the login at once`, async () => {
      const { fake, desktop, clock } = await load();
      const login = track(desktop.authenticate(OPTS));
      await flush();
      fake.emit('tvk-auth-ended', payload);
      await flush();
      assert.equal(login.state, 'rejected');
      assert.equal(login.error.message, message);
      assert.equal(login.error.code, code);
      // The slot is free and the old timer is gone.
      const next = track(desktop.authenticate(OPTS));
      await flush();
      clock.tick(599999);
      await flush();
      assert.equal(next.state, 'pending');
    });
  }

  test('a login times out after 600000 ms as cancelled', async () => {
    const { desktop, clock } = await load();
    const login = track(desktop.authenticate(OPTS));
    await flush();
    clock.tick(599999);
    await flush();
    assert.equal(login.state, 'pending');
    clock.tick(1);
    await flush();
    assert.equal(login.state, 'rejected');
    assert.equal(login.error.message, ERR_TIMEOUT);
    assert.equal(login.error.code, 'TVK_CANCELLED');
    const next = track(desktop.authenticate(OPTS));
    await flush();
    assert.equal(next.state, 'pending');
  });

  test("a finished login's timer does not touch the next login", async () => {
    const { fake, desktop, clock } = await load();
    const first = track(desktop.authenticate(OPTS));
    await flush();
    fake.pushCallback(entry(13));
    await flush();
    fake.queue = [];
    clock.tick(1000);
    const second = track(desktop.authenticate(OPTS));
    await flush();
    clock.tick(599000);
    await flush();
    assert.equal(first.state, 'resolved');
    assert.equal(second.state, 'pending');
  });

  test('tvk-auth-ended with no login pending is ignored', async () => {
    const { fake, desktop } = await load();
    fake.emit('tvk-auth-ended', { reason: 'failed' });
    const login = track(desktop.authenticate(OPTS));
    await flush();
    fake.pushCallback(entry(14));
    await flush();
    fake.emit('tvk-auth-ended', { reason: 'cancelled' });
    await flush();
    assert.equal(login.state, 'resolved');
  });
});

describe('a missing page API', () => {
  test('without the whole API: command calls and logins reject, nothing goes unhandled', async () => {
    const { window, desktop } = await load({ api: null });
    for (const call of [() => desktop.openExternal('https://example.com/'), () => desktop.refreshStatus()]) {
      await assert.rejects(call(), (err) => err instanceof window.Error && err.message === ERR_NO_BRIDGE);
    }
    await assert.rejects(desktop.authenticate({ url: 'https://a/', callbackScheme: SCHEME }), { message: ERR_NO_EVENTS });
    desktop.onAuthCallback(() => {});
  });

  test('without the event part: logins reject, commands still work', async () => {
    const fake = createPageApi();
    const { desktop } = await load({ api: { core: fake.api.core } });
    assert.equal(fake.countOf('set_status'), 1);
    await assert.rejects(desktop.authenticate({ url: 'https://a/', callbackScheme: SCHEME }), { message: ERR_NO_EVENTS });
    desktop.onAuthCallback(() => {});
    assert.equal(fake.countOf('get_auth_callbacks'), 0);
    assert.equal(await desktop.focusAiTab('https://chatgpt.com/'), 'opened');
  });

  test('without the command part: the drain of a login fails with the bridge text', async () => {
    const fake = createPageApi();
    const { desktop } = await load({ api: { event: fake.api.event } });
    await assert.rejects(desktop.authenticate({ url: 'https://a/', callbackScheme: SCHEME }), { message: ERR_NO_BRIDGE });
  });

  test('a command part that throws at once still answers by rejection', async () => {
    const fake = createPageApi();
    const api = { core: { invoke() { throw 'channel closed'; } }, event: fake.api.event };
    const { desktop } = await load({ api });
    assert.ok(desktop, 'the load-time reports did not break the script');
    await assert.rejects(desktop.openExternal('https://example.com/'), (err) => err === 'channel closed');
  });

  test('an API that appears after the script is used at the time of the call', async () => {
    const fake = createPageApi();
    const { window, desktop } = await load({ api: null });
    window.__PLATFORM__ = fake.api;
    await desktop.openExternal('https://example.com/');
    assert.deepEqual(fake.argsOf('open_external'), [{ url: 'https://example.com/' }]);
  });
});

describe('ackAuthCallback', () => {
  test('sends only the outcome word', async () => {
    const { fake, desktop } = await load();
    const rows = [
      [undefined, null],
      [null, null],
      ['ok', null],
      [{ result: 'ok' }, 'ok'],
      [{ result: 'failed' }, 'failed'],
      [{ result: 'OK' }, null],
      [{ result: 'error' }, null],
      [{ result: 'ok', code: 'secret-code', token: 't' }, 'ok'],
    ];
    for (const [outcome, word] of rows) {
      assert.equal(await desktop.ackAuthCallback(hexId(20), outcome), null);
    }
    assert.deepEqual(fake.argsOf('ack_auth_callback'), rows.map(([, word]) => ({ id: hexId(20), outcome: word })));
  });

  for (const [name, fails, later] of [
    ['an acknowledged callback ignores its late duplicate', false, []],
    ['a failed acknowledgement leaves the callback deliverable', true, [hexId(21)]],
  ]) {
    test(name, async () => {
      const fake = createPageApi();
      if (fails) fake.setCommand('ack_auth_callback', () => { throw 'ログインの戻りを保存できませんでした'; });
      const { desktop } = await load({ fake });
      const ack = desktop.ackAuthCallback(hexId(21), { result: 'ok' });
      if (fails) await assert.rejects(ack, (err) => err === 'ログインの戻りを保存できませんでした');
      else assert.equal(await ack, null);
      const seen = [];
      desktop.onAuthCallback((r) => { seen.push(r.id); });
      await flush();
      fake.emit('tvk-auth-callback', entry(21));
      await flush();
      assert.deepEqual(seen, later);
    });
  }
});

describe('openExternal, focusAiTab, refreshStatus', () => {
  const link = { toString: () => 'https://www.google.com/search?q=x' };
  for (const [method, command, arg, answer] of [
    ['openExternal', 'open_external', link, null],
    ['focusAiTab', 'focus_ai_tab', link, 'focused'],
    ['refreshStatus', 'set_status', undefined, null],
  ]) {
    test(`${method} calls ${command} and passes the answer and the rejection on`, async () => {
      const fake = createPageApi();
      const { desktop } = await load({ fake });
      fake.calls.length = 0;
      fake.setCommand(command, () => answer);
      assert.equal(await desktop[method](arg), answer);
      const expectArgs = command === 'set_status' ? { status: null } : { url: 'https://www.google.com/search?q=x' };
      assert.deepEqual(fake.argsOf(command), [expectArgs]);
      fake.setCommand(command, () => { throw 'この画面では殻の機能を使えません'; });
      await assert.rejects(desktop[method](arg), (err) => err === 'この画面では殻の機能を使えません');
    });
  }
});
