// The platform's page API: command calls and event subscriptions.
// Runs in every frame before the page's own scripts. Each call goes to the
// channel's relay in the same frame (channel.js), which posts it to the ipc
// scheme out of the page's reach and policy; the native side identifies the
// caller from what the engine reports (the calling web view and the
// document's Origin), so nothing this script says about the page is trusted.
//
// Calls and answers travel over a MessageChannel of this document alone: its
// far port is handed to the relay once, at document start, before any page
// script runs, so no script of the page can read a call or answer one. A
// port, unlike a listener on the window, also outlives document.open().
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__PLATFORM__')) return;

  // Our own references, taken before any page script runs, and called in
  // ways that look nothing up on the page's prototypes later (no `.call`,
  // no Map methods): the page may replace any of those.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var getter = function (proto, name) {
    return uncurry(Object.getOwnPropertyDescriptor(proto, name).get);
  };
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var encode = encodeURIComponent;
  var P = Promise;
  var Handlers = Map;
  var rejected = P.reject.bind(P);
  var resolved = P.resolve.bind(P);
  var Message = MessageEvent;
  var later = setTimeout;
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var on = uncurry(EventTarget.prototype.addEventListener);
  var off = uncurry(EventTarget.prototype.removeEventListener);
  var onPort = uncurry(MessagePort.prototype.addEventListener);
  var post = uncurry(MessagePort.prototype.postMessage);
  var startPort = uncurry(MessagePort.prototype.start);
  var dataOf = getter(MessageEvent.prototype, 'data');
  var portsOf = getter(MessageEvent.prototype, 'ports');
  var targetOf = getter(Event.prototype, 'target');
  var doc = document;
  var channel = new MessageChannel();
  var port = channel.port1;

  function decode(text) {
    if (text === '') return null;
    try {
      return parse(text);
    } catch (e) {
      return text;
    }
  }

  var calls = Object.create(null); // call id -> { command, resolve, reject }
  var nextCall = 1;
  var unserved = false; // no relay took the channel: nothing can answer

  function unreachable(command) {
    return 'command ' + String(command) + ' could not reach the application';
  }

  function settle(id, status, text) {
    var call = calls[id];
    if (!call) return;
    delete calls[id];
    if (status === 'unreachable') call.reject(unreachable(call.command));
    else if (status === 'ok') call.resolve(decode(text));
    else call.reject(decode(text));
  }

  onPort(port, 'message', function (event) {
    var m = dataOf(event);
    settle(m[0], m[1], m[2]);
  });
  startPort(port);

  // The handover: the relay's end goes to this document's relay in an event
  // on the document. Nothing of the page has run in this document yet, and
  // its window is new (a same-origin script that writes a document with
  // document.open reaches that document's globals anyway: nothing there could
  // be private from it). Whichever of the two scripts starts second completes
  // it: the relay announces itself with an empty event of the same kind, and
  // takes the port by cancelling its event.
  var HANDOVER = 'tvk-platform-channel';
  var far = channel.port2;
  function offer() {
    if (!dispatch(doc, new Message(HANDOVER, { ports: [far], cancelable: true }))) {
      far = null;
      off(doc, HANDOVER, announced, true);
    }
  }
  function announced(event) {
    if (!far || targetOf(event) !== doc) return;
    var ports;
    try {
      ports = portsOf(event);
    } catch (e) {
      return; // not a message event
    }
    if (ports.length === 0) offer();
  }
  on(doc, HANDOVER, announced, true);
  offer();
  // Both scripts start in the same task; a relay that has not come by the
  // next one never will (a document the relay is not injected into), and
  // no later script may pose as one.
  later(function () {
    if (!far) return;
    far = null;
    off(doc, HANDOVER, announced, true);
    unserved = true;
    for (var id in calls) settle(id, 'unreachable', '');
  }, 0);

  function invoke(command, args) {
    // Every failure is a rejection, never a throw: a name that cannot be
    // encoded (a lone surrogate) included.
    var body, path, name;
    try {
      name = String(command);
      body = stringify(args === undefined ? {} : args);
      path = encode(name);
    } catch (e) {
      return rejected(String(e && e.message ? e.message : e));
    }
    if (body === undefined) body = '{}';
    var id = nextCall++;
    return new P(function (resolve, reject) {
      if (unserved) {
        reject(unreachable(name));
        return;
      }
      calls[id] = { command: name, resolve: resolve, reject: reject };
      // The arguments' text goes as it is; until the relay starts, the
      // port holds the calls.
      post(port, [id, path, body]);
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
    if (typeof handler !== 'function') return rejected('handler must be a function');
    var name = String(event);
    var id = nextId++;
    listeners.set(id, { event: name, handler: handler });
    return invoke('platform.event.listen', { event: name, handler: id }).then(
      function () {
        var done = false;
        return function unlisten() {
          if (done) return resolved(null);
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
