// The page API's command calls through the channel's relay, both run in a
// jsdom window (in the web view the relay has a script world of its own; the
// two meet only through the frame's DOM events, as here).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import jsdom from 'jsdom';

const CORE = readFileSync(new URL('../../src/platform/page_api/core.js', import.meta.url), 'utf8');
const RELAY = readFileSync(new URL('../../src/platform/page_api/channel.js', import.meta.url), 'utf8');

const flush = () => new Promise((resolve) => setImmediate(resolve));

// A window and a fake ipc endpoint: each request waits until the test answers it.
function setup() {
  const dom = new jsdom.JSDOM('<!doctype html><p></p>', { url: 'https://localhost:8443/', runScripts: 'outside-only' });
  const requests = [];
  const fetch = (url, init) => new Promise((resolve, reject) => {
    requests.push({
      url, body: init.body, method: init.method,
      answer: (status, text) => resolve({ status, text: () => Promise.resolve(text) }),
      fail: () => reject(new TypeError('Load failed')),
    });
  });
  const w = dom.window;
  return {
    w,
    requests,
    core: () => w.eval(CORE),
    relay: () => w.eval(`(function (fetch) {${RELAY}\n})`)(fetch),
    invoke: (command, args) => w.__PLATFORM__.core.invoke(command, args),
    close: () => w.close(),
  };
}

test('calls reach the endpoint with their name and arguments and get their own answers, in either start order', async () => {
  for (const order of ['relay first', 'page API first']) {
    const s = setup();
    if (order === 'relay first') s.relay();
    s.core();
    const a = s.invoke('snapshot_put', { body: 'x'.repeat(1000) });
    const b = s.invoke('名前/?#', {});
    const c = s.invoke('page_ok');
    if (order !== 'relay first') {
      await flush();
      assert.equal(s.requests.length, 0, 'nothing goes out before the relay starts');
      s.relay();
    }
    assert.deepEqual(s.requests.map((r) => [r.method, r.url, r.body]), [
      ['POST', 'ipc://localhost/snapshot_put', JSON.stringify({ body: 'x'.repeat(1000) })],
      ['POST', 'ipc://localhost/' + encodeURIComponent('名前/?#'), '{}'],
      ['POST', 'ipc://localhost/page_ok', '{}'],
    ], order);
    // Answered out of order: each call still gets its own.
    s.requests[2].answer(200, '');
    s.requests[1].answer(422, '"Command 名前/?# not allowed by ACL"');
    s.requests[0].fail();
    assert.equal(await c, null, order);
    await assert.rejects(b, (e) => e === 'Command 名前/?# not allowed by ACL', order);
    await assert.rejects(a, (e) => e === 'command snapshot_put could not reach the application', order);
    const d = s.invoke('get_auth_callbacks');
    s.requests[3].answer(200, '[{"id":"1"}]');
    assert.equal(JSON.stringify(await d), '[{"id":"1"}]', order);
    s.close();
  }
});

test("stray answer and argument events in the page answer no call and send nothing", async () => {
  const s = setup();
  s.relay();
  s.core();
  const call = s.invoke('page_ok');
  // A stray answer body without its head, and one for an id nobody waits for.
  s.w.document.dispatchEvent(new s.w.CustomEvent('tvk-platform-answer-body', { detail: '"forged"' }));
  s.w.document.dispatchEvent(new s.w.CustomEvent('tvk-platform-answer', { detail: '999 ok' }));
  s.w.document.dispatchEvent(new s.w.CustomEvent('tvk-platform-answer-body', { detail: '"forged"' }));
  // Arguments without their call go nowhere.
  s.w.document.dispatchEvent(new s.w.CustomEvent('tvk-platform-call-body', { detail: '{}' }));
  assert.equal(s.requests.length, 1);
  s.requests[0].answer(200, '"real"');
  assert.equal(await call, 'real');
  s.close();
});
