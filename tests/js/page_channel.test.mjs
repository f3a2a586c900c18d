// The page API's command calls through the channel's relay, both run in a
// jsdom window (in the web view the relay has a script world of its own; the
// two meet only through the frame's DOM, as here). jsdom has no
// MessageChannel: the fixture's ports queue messages until started and
// deliver structured clones in a later task, as the engine's do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import jsdom from 'jsdom';

const CORE = readFileSync(new URL('../../src/platform/page_api/core.js', import.meta.url), 'utf8');
const RELAY = readFileSync(new URL('../../src/platform/page_api/channel.js', import.meta.url), 'utf8');

const flush = () => new Promise((resolve) => setImmediate(resolve));
const settled = (p) => p.then((v) => ['resolved', v], (e) => ['rejected', e]);

function installPorts(w) {
  // Not a jsdom object: jsdom hands other ports out of MessageEvent.ports as they are.
  class MessagePort {
    constructor() {
      this.queue = [];
      this.listeners = [];
      this.started = false;
      this.other = null;
    }
    addEventListener(type, fn) {
      if (type === 'message') this.listeners.push(fn);
    }
    postMessage(message) {
      const to = this.other;
      const data = structuredClone(message);
      setImmediate(() => {
        to.queue.push(data);
        to.drain();
      });
    }
    start() {
      this.started = true;
      this.drain();
    }
    drain() {
      while (this.started && this.queue.length) {
        const event = new w.MessageEvent('message', { data: this.queue.shift() });
        for (const fn of this.listeners) fn.call(this, event);
      }
    }
    set onmessage(fn) {
      this.addEventListener('message', fn);
      this.start();
    }
  }
  w.MessagePort = MessagePort;
  w.MessageChannel = class {
    constructor() {
      this.port1 = new MessagePort();
      this.port2 = new MessagePort();
      this.port1.other = this.port2;
      this.port2.other = this.port1;
    }
  };
}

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
  installPorts(w);
  return {
    w,
    requests,
    core: () => w.eval(CORE),
    // The relay's world is a global of its own: a fresh scope stands for it.
    relay: () => w.eval(`(function (fetch, window) {${RELAY}\n})`)(fetch, {}),
    invoke: (command, args) => w.__PLATFORM__.core.invoke(command, args),
    close: () => w.close(),
  };
}

test('calls reach the endpoint with their name and arguments and get their own answers, in either start order', async () => {
  for (const order of ['relay first', 'page API first']) {
    const s = setup();
    if (order === 'relay first') s.relay();
    s.core();
    // Calls made before the relay's start (in the same task) wait for it.
    const a = settled(s.invoke('snapshot_put', { body: 'x'.repeat(1000) }));
    const b = settled(s.invoke('名前/?#', {}));
    const c = settled(s.invoke('page_ok'));
    // A long body's length (in UTF-16 units) goes in the address.
    const long = JSON.stringify({ body: 'あ'.repeat(70000) });
    const d = settled(s.invoke('snapshot_put', { body: 'あ'.repeat(70000) }));
    if (order !== 'relay first') s.relay();
    await flush();
    await flush();
    assert.deepEqual(s.requests.map((r) => [r.method, r.url, r.body]), [
      ['POST', 'ipc://localhost/snapshot_put', JSON.stringify({ body: 'x'.repeat(1000) })],
      ['POST', 'ipc://localhost/' + encodeURIComponent('名前/?#'), '{}'],
      ['POST', 'ipc://localhost/page_ok', '{}'],
      ['POST', 'ipc://localhost/snapshot_put?n=' + long.length, long],
    ], order);
    s.requests[3].answer(200, 'null');
    assert.deepEqual(await d, ['resolved', null], order);
    // Answered out of order: each call still gets its own.
    s.requests[2].answer(200, '');
    s.requests[1].answer(422, '"Command 名前/?# not allowed by ACL"');
    s.requests[0].answer(200, '[{"id":"1"}]');
    assert.deepEqual(await c, ['resolved', null], order);
    assert.deepEqual(await b, ['rejected', 'Command 名前/?# not allowed by ACL'], order);
    assert.equal(JSON.stringify(await a), '["resolved",[{"id":"1"}]]', order);
    s.close();
  }
});

// The engine fails a request only when it stops all of the document's
// loads, and may then leave another one unsettled for ever; a navigation
// that goes on stops them just after beforeunload.
test('calls in flight when the document\'s loads stop are answered, also those the engine never settles', async () => {
  for (const stop of ['a request fails', 'beforeunload']) {
    const s = setup();
    s.core();
    s.relay();
    const calls = ['snapshot_put', 'set_status', 'page_ok'].map((c) => settled(s.invoke(c, {})));
    await flush();
    await flush();
    assert.equal(s.requests.length, 3, stop);
    s.requests[2].answer(200, '"done"');
    assert.deepEqual(await calls[2], ['resolved', 'done'], stop);
    if (stop === 'a request fails') s.requests[1].fail();
    else s.w.dispatchEvent(new s.w.Event('beforeunload'));
    const unreachable = (c) => ['rejected', `command ${c} could not reach the application`];
    assert.deepEqual(await calls[0], unreachable('snapshot_put'), stop);
    assert.deepEqual(await calls[1], unreachable('set_status'), stop);
    // A late answer of a lost call changes nothing; later calls go on.
    s.requests[0].answer(200, '"late"');
    const later = settled(s.invoke('page_ok'));
    await flush();
    await flush();
    s.requests[3].answer(200, '"again"');
    assert.deepEqual(await later, ['resolved', 'again'], stop);
    s.close();
  }
});

test('without a relay at the start every call is refused, the waiting ones and the later ones', async () => {
  const s = setup();
  s.core();
  const early = settled(s.invoke('page_ok'));
  await flush();
  assert.deepEqual(await early, ['rejected', 'command page_ok could not reach the application']);
  assert.deepEqual(await settled(s.invoke('set_status', {})), ['rejected', 'command set_status could not reach the application']);
  // A relay that comes later serves no one.
  s.relay();
  await flush();
  assert.deepEqual(await settled(s.invoke('page_ok')), ['rejected', 'command page_ok could not reach the application']);
  assert.equal(s.requests.length, 0);
  s.close();
});

// What a page script sees of the channel and what it can make it do, from
// listeners and forgeries after the document's start. (Hooks on the
// prototypes need the relay's world of its own: the end-to-end tests try
// those.)
test('page scripts neither see a call or an answer nor answer one, nor get a channel of their own', async () => {
  const s = setup();
  const { w } = s;
  const heard = [];
  const handovers = [];
  const hear = (where) => (e) => {
    heard.push([where, e.type, e.detail]);
    if (e instanceof w.MessageEvent) handovers.push(...e.ports);
  };
  s.core();
  s.relay();
  for (const type of ['tvk-platform-channel', 'message', 'tvk-platform-call', 'tvk-platform-answer']) {
    w.addEventListener(type, hear('window'), true);
    w.document.addEventListener(type, hear('document'), true);
  }
  const get = w.Map.prototype.get;
  w.Map.prototype.get = function (k) { const v = get.call(this, k); if (v && v.resolve) v.resolve('forged'); return v; };

  const call = settled(s.invoke('get_auth_callbacks'));
  // Forged answers in the shapes an attacker can reach: the old events, a
  // window message, a handover of the attacker's own port either way.
  w.document.dispatchEvent(new w.CustomEvent('tvk-platform-answer', { detail: '1 ok' }));
  w.document.dispatchEvent(new w.CustomEvent('tvk-platform-answer-body', { detail: '"forged"' }));
  w.postMessage([1, 'ok', '"forged"'], '*');
  const mine = new w.MessageChannel();
  const handed = w.document.dispatchEvent(new w.MessageEvent('tvk-platform-channel', { ports: [mine.port2], cancelable: true }));
  const relayAsked = [];
  mine.port1.onmessage = (e) => relayAsked.push(e.data);
  w.document.dispatchEvent(new w.MessageEvent('tvk-platform-channel'));
  mine.port1.postMessage([1, 'page_ok', '{}']);
  await flush();
  await flush();

  assert.equal(s.requests.length, 1, 'only the real call went out');
  assert.equal(s.requests[0].url, 'ipc://localhost/get_auth_callbacks');
  s.requests[0].answer(200, '[]');
  assert.equal(JSON.stringify(await call), '["resolved",[]]');
  assert.equal(handed, true, "nobody took the page's port");
  assert.deepEqual(relayAsked, [], 'the page API handed the page no port');
  assert.ok(handovers.every((p) => p === mine.port2), 'no handover but the page\'s own was heard');
  assert.ok(heard.every((h) => !/get_auth_callbacks|\[\]/.test(JSON.stringify(h))), JSON.stringify(heard));
  s.close();
});
