// The platform's page API: command calls and event subscriptions.
// Runs in every frame before the page's own scripts. The channel is a POST to
// the ipc scheme; the native side identifies the caller from what the engine
// reports (the calling web view and the document's Origin), so nothing this
// script says about the page is trusted.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__PLATFORM__')) return;

  // Keep our own references: the page may replace these later.
  var fetchFn = window.fetch.bind(window);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var encode = encodeURIComponent;
  var P = Promise;
  var Handlers = Map;
  var ENDPOINT = 'ipc://localhost/';

  function decode(text) {
    if (text === '') return null;
    try {
      return parse(text);
    } catch (e) {
      return text;
    }
  }

  function invoke(command, args) {
    // Every failure is a rejection, never a throw: a name that cannot be
    // encoded (a lone surrogate) included.
    var body, path;
    try {
      body = stringify(args === undefined ? {} : args);
      path = encode(String(command));
    } catch (e) {
      return P.reject(String(e && e.message ? e.message : e));
    }
    if (body === undefined) body = '{}';
    return fetchFn(ENDPOINT + path, {
      method: 'POST',
      body: body,
      cache: 'no-store',
      credentials: 'omit'
    }).then(
      function (response) {
        return response.text().then(function (text) {
          var value = decode(text);
          if (response.status === 200) return value;
          throw value;
        });
      },
      function () {
        throw 'command ' + String(command) + ' could not reach the application';
      }
    );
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
