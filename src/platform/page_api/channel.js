// The command channel's relay. Runs at document start in every frame, in a
// script world of its own: the page's scripts cannot reach it, and the
// page's Content-Security-Policy does not govern its requests. It takes the
// far port of the page API's private channel once, from its own document at
// its start (core.js says how), posts each call that comes through it to the
// ipc scheme, where the engine names this frame's document as the caller
// (the request's Origin), and answers through the port.
(function () {
  'use strict';
  // document.open() runs the start scripts again on the same window: the
  // channel still serves, but the listeners on the window are gone.
  if (window.__relayRearm) {
    window.__relayRearm();
    return;
  }

  var ENDPOINT = 'ipc://localhost/';
  var HANDOVER = 'tvk-platform-channel';
  var doc = document;

  // A body at least this long has its length in the address: the engine's
  // request carries none, and the shell reads the body into one buffer
  // sized from it. (Encoding it here to know its bytes costs a second
  // copy in the page.)
  var SIZED = 65536;

  // One call to the application; `done(status, text)` gets its one answer.
  function request(path, body, done) {
    // The arguments go out as they are: no copy beyond the request body.
    var url = ENDPOINT + path;
    if (body.length >= SIZED) url += '?n=' + body.length;
    fetch(url, { method: 'POST', body: body, cache: 'no-store', credentials: 'omit' })
      .then(function (response) {
        return response.text().then(function (text) {
          return [response.status === 200 ? 'ok' : 'refused', text];
        });
      })
      .then(
        function (answer) { done(answer[0], answer[1]); },
        function () { done('unreachable', ''); }
      );
  }

  // Each call in flight, by the function that answers it.
  var inFlight = new Set();

  // The engine fails a request of ours only when it stops all of this
  // document's loads (a navigation that leaves it, window.stop()); a request
  // it stops while still sending a long body may never settle. Every call in
  // flight then is lost, and answered so.
  function lost() {
    var calls = Array.from(inFlight);
    inFlight.clear();
    calls.forEach(function (answer) { answer('unreachable', ''); });
  }

  function serve(port) {
    port.onmessage = function (event) {
      var call = event.data;
      if (!Array.isArray(call) || typeof call[1] !== 'string' || typeof call[2] !== 'string') return;
      var answered = false;
      var answer = function (status, text) {
        if (answered) return;
        answered = true;
        inFlight.delete(answer);
        port.postMessage([call[0], status, text]);
      };
      inFlight.add(answer);
      request(call[1], call[2], function (status, text) {
        answer(status, text);
        if (status === 'unreachable') lost();
      });
    };
  }

  // A navigation that goes on stops the document's loads right after this
  // event, whether the document then stays (the shell refused the
  // navigation) or goes.
  function leaving(event) {
    setTimeout(function () {
      if (!event.defaultPrevented) lost();
    }, 0);
  }
  function arm() {
    addEventListener('beforeunload', leaving, true);
  }
  window.__relayRearm = arm;
  arm();

  var taken = false;
  function take(event) {
    if (taken || event.target !== doc || !(event instanceof MessageEvent) || event.ports.length !== 1) return;
    taken = true;
    event.preventDefault();
    event.stopImmediatePropagation();
    stop();
    serve(event.ports[0]);
  }
  function stop() {
    doc.removeEventListener(HANDOVER, take, true);
  }
  doc.addEventListener(HANDOVER, take, true);
  // Announced for a page API that started first; a handover that comes
  // after this document's start is no handover.
  doc.dispatchEvent(new MessageEvent(HANDOVER));
  setTimeout(stop, 0);
})();
