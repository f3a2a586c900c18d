// The platform's page API: command calls and event subscriptions.
// Runs in every frame before the page's own scripts. Each call goes to the
// channel's relay in the same frame (channel.js), which posts it to the ipc
// scheme out of the page's reach and policy; the native side identifies the
// caller from what the engine reports (the calling web view and the
// document's Origin), so nothing this script says about the page is trusted.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__PLATFORM__')) return;

  // Keep our own references: the page may replace these later.
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var encode = encodeURIComponent;
  var P = Promise;
  var Handlers = Map;
  var Custom = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var on = EventTarget.prototype.addEventListener;
  var doc = document;

  function decode(text) {
    if (text === '') return null;
    try {
      return parse(text);
    } catch (e) {
      return text;
    }
  }

  var calls = new Handlers(); // call id -> { command, resolve, reject }
  var nextCall = 1;
  var waiting = []; // calls made before the relay of this document started
  var relaySeen = false;

  function unreachable(command) {
    return 'command ' + String(command) + ' could not reach the application';
  }

  // Hands a call to the relay; false when no relay took it.
  function send(id, path, body) {
    var taken = dispatch.call(doc, new Custom('tvk-platform-call', { detail: id + ' ' + path, cancelable: true })) === false;
    if (!taken) return false;
    relaySeen = true;
    dispatch.call(doc, new Custom('tvk-platform-call-body', { detail: body }));
    return true;
  }

  on.call(window, 'tvk-platform-ready', function () {
    var queued = waiting;
    waiting = [];
    for (var i = 0; i < queued.length; i++) {
      var c = queued[i];
      if (!send(c[0], c[1], c[2])) fail(c[0]);
    }
  }, true);

  function fail(id) {
    var call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    call.reject(unreachable(call.command));
  }

  var answering = null;
  on.call(window, 'tvk-platform-answer', function (event) {
    answering = typeof event.detail === 'string' ? event.detail : null;
  }, true);
  on.call(window, 'tvk-platform-answer-body', function (event) {
    var meta = answering;
    answering = null;
    if (meta === null) return;
    var space = meta.indexOf(' ');
    var id = Number(meta.slice(0, space));
    var status = meta.slice(space + 1);
    var call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    if (status === 'unreachable') {
      call.reject(unreachable(call.command));
      return;
    }
    var value = decode(typeof event.detail === 'string' ? event.detail : '');
    if (status === 'ok') call.resolve(value);
    else call.reject(value);
  }, true);

  function invoke(command, args) {
    // Every failure is a rejection, never a throw: a name that cannot be
    // encoded (a lone surrogate) included.
    var body, path, name;
    try {
      name = String(command);
      body = stringify(args === undefined ? {} : args);
      path = encode(name);
    } catch (e) {
      return P.reject(String(e && e.message ? e.message : e));
    }
    if (body === undefined) body = '{}';
    var id = nextCall++;
    return new P(function (resolve, reject) {
      calls.set(id, { command: name, resolve: resolve, reject: reject });
      if (send(id, path, body)) return;
      // Before the relay's start the call waits for it; after, the relay is
      // gone (the document was reopened) and nothing can answer.
      if (relaySeen) fail(id);
      else waiting.push([id, path, body]);
    });
  }

  // Listener ids start at a random point so that ids of different documents
  // in one web view do not meet.
  var nextId = 1;
  try {
    nextId = (crypto.getRandomValues(new Uint32Array(1))[0] >>> 4) + 1;
  } catch (e) {
    nextId = Math.floor(Math.random() * 0x0fffffff) + 1;
  }
  var listeners = new Handlers();

  function listen(event, handler) {
    if (typeof handler !== 'function') return P.reject('handler must be a function');
    var name = String(event);
    var id = nextId++;
    listeners.set(id, { event: name, handler: handler });
    return invoke('platform.event.listen', { event: name, handler: id }).then(
      function () {
        var done = false;
        return function unlisten() {
          if (done) return P.resolve(null);
          done = true;
          listeners.delete(id);
          return invoke('platform.event.unlisten', { event: name, eventId: id });
        };
      },
      function (error) {
        listeners.delete(id);
        throw error;
      }
    );
  }

  // Called by the application (evaluated in the top frame) with the ids it
  // has registered for this event.
  function deliver(event, ids, payload) {
    for (var i = 0; i < ids.length; i++) {
      var entry = listeners.get(ids[i]);
      if (!entry || entry.event !== event) continue;
      try {
        entry.handler({ event: event, id: ids[i], payload: payload });
      } catch (e) {
        setTimeout(function () {
          throw e;
        }, 0);
      }
    }
  }

  var api = {};
  Object.defineProperty(api, 'core', { value: Object.freeze({ invoke: invoke }), enumerable: true });
  Object.defineProperty(api, 'event', { value: Object.freeze({ listen: listen }), enumerable: true });
  Object.defineProperty(window, '__PLATFORM__', { value: api, enumerable: false });
  Object.defineProperty(window, '__PLATFORM_DELIVER__', { value: deliver, enumerable: false });
})();
