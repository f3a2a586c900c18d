// The end-to-end driver that test builds inject into every document of every
// web view (frames, previews and the offline page too): it reports what the
// document sees to the stand-in server, records the page's command calls,
// and runs the scripts the server hands it.
(function () {
  "use strict";
  var server = "https://localhost:8443";
  var pageId = Math.random().toString(36).slice(2);
  var top = window.top === window;
  var calls = [];
  window.__standinCalls = calls;
  var fetchFn;
  function report(kind, data, taskId) {
    var body = JSON.stringify({ pageId: pageId, kind: kind, href: location.href, top: top, taskId: taskId, data: data });
    // keepalive lets a report outlive a navigation the task itself starts;
    // the engine allows it only for small bodies.
    return fetchFn(server + "/report", { method: "POST", body: body, keepalive: body.length < 60000 }).catch(function () {});
  }
  window.standinReport = report;
  // Runs before the page API, which keeps the fetch it finds: wrapping fetch
  // here records every command the document's scripts make.
  fetchFn = window.fetch.bind(window);
  window.fetch = function (input, init) {
    var url = typeof input === "string" ? input : input && input.url;
    if (typeof url === "string" && url.indexOf("ipc://localhost/") === 0) {
      var cmd = decodeURIComponent(url.slice("ipc://localhost/".length));
      calls.push(cmd);
      report("invoke", { cmd: cmd });
    }
    return fetchFn(input, init);
  };
  function load() {
    var bg = document.body ? getComputedStyle(document.body).backgroundColor : null;
    return report("load", {
      hasPlatform: typeof window.__PLATFORM__ === "object" && window.__PLATFORM__ !== null,
      tvkDesktop: typeof window.TvkDesktop,
      tvkSnapshot: typeof window.TvkStorageSnapshot,
      storageJob: typeof window.__tvkStorageJob,
      platformName: window.TvkDesktop ? window.TvkDesktop.platform : null,
      bg: bg,
      width: window.innerWidth,
      height: window.innerHeight,
      title: document.title,
    });
  }
  async function loop() {
    for (;;) {
      var r;
      try {
        r = await fetchFn(server + "/control?pageId=" + pageId + "&top=" + (top ? 1 : 0) + "&href=" + encodeURIComponent(location.href), { cache: "no-store" });
      } catch (e) {
        await new Promise(function (ok) { setTimeout(ok, 500); });
        continue;
      }
      if (r.status !== 200) continue;
      var task = await r.json();
      var out = {};
      try {
        out.result = await (0, eval)("(async function(){" + task.code + "\n})()");
      } catch (e) {
        out.error = e && e.message !== undefined ? String(e.message) : typeof e === "string" ? e : JSON.stringify(e);
      }
      await report("result", out, task.taskId);
    }
  }
  function start() { load().then(loop); }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
