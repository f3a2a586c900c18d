// The idle benchmark puts this after status-page.js in the page it gives
// browsers without the shell's bridge: the page sends the same study status
// to its own origin when it has loaded, every 30 s and when its visibility
// changes, as the bridge does through the shell's channel. The page's
// `report` query names the browser, so the server can count each one's.
(function () {
  "use strict";
  if (window.top !== window) return;
  var who = new URLSearchParams(location.search).get("report") || "";
  function send() {
    var status = null;
    try { status = window.TvkDesktopStatus(); } catch (err) { status = null; }
    fetch("/report", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ kind: "status", who: who, status: status }),
    }).catch(function () {});
  }
  document.addEventListener("DOMContentLoaded", function () {
    send();
    setInterval(send, 30000);
    document.addEventListener("visibilitychange", send);
  });
})();
