// The command channel's relay. Runs at document start in every frame, in a
// script world of its own: the page's scripts cannot reach it, and the
// page's Content-Security-Policy does not govern its requests. The page API
// of the same frame hands it each call as two DOM events (the call's id and
// encoded name, then its JSON arguments); it posts the call to the ipc
// scheme, where the engine names this frame's document as the caller (the
// request's Origin), and hands the answer back the same way.
(function () {
  'use strict';
  var ENDPOINT = 'ipc://localhost/';
  var doc = document;
  var next = null; // [id, encoded name] of the call whose arguments come next

  function answer(id, status, text) {
    doc.dispatchEvent(new CustomEvent('tvk-platform-answer', { detail: id + ' ' + status }));
    doc.dispatchEvent(new CustomEvent('tvk-platform-answer-body', { detail: text }));
  }

  addEventListener('tvk-platform-call', function (event) {
    var meta = event.detail;
    var space = typeof meta === 'string' ? meta.indexOf(' ') : -1;
    if (space < 1) return;
    event.preventDefault();  // tells the page API the relay is there
    next = [meta.slice(0, space), meta.slice(space + 1)];
  }, true);

  addEventListener('tvk-platform-call-body', function (event) {
    var call = next;
    next = null;
    if (!call || typeof event.detail !== 'string') return;
    // The arguments go out as they are: no copy beyond the request body.
    fetch(ENDPOINT + call[1], { method: 'POST', body: event.detail, cache: 'no-store', credentials: 'omit' })
      .then(function (response) {
        return response.text().then(function (text) {
          answer(call[0], response.status === 200 ? 'ok' : 'refused', text);
        });
      })
      .catch(function () {
        answer(call[0], 'unreachable', '');
      });
  }, true);

  doc.dispatchEvent(new CustomEvent('tvk-platform-ready'));
})();
