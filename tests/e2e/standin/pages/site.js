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
  var stringify = JSON.stringify;
  function report(kind, data, taskId) {
    var body = stringify({ pageId: pageId, kind: kind, href: location.href, top: top, taskId: taskId, data: data });
    // keepalive lets a report outlive a navigation the task itself starts;
    // the engine allows it only for small bodies.
    return fetchFn(server + "/report", { method: "POST", body: body, keepalive: body.length < 60000 })
      .then(function (r) { return r.ok; }, function () { return false; });
  }
  // A task's result must arrive: a report the engine drops with the
  // document's loads (a refused navigation stops them) may never settle, so
  // a copy is sent each second until one is answered. The server keeps the
  // first copy of a task's result.
  function reportResult(out, taskId) {
    var answered = false;
    function send(left) {
      var timer = setTimeout(function () { if (!answered && left > 0) send(left - 1); }, 1000);
      report("result", out, taskId).then(function (ok) {
        if (ok) { answered = true; clearTimeout(timer); }
      });
    }
    send(30);
  }
  window.standinReport = report;
  fetchFn = window.fetch.bind(window);
  // Every command the page API posts to the channel's relay of this
  // document: this script runs ahead of the page API, which keeps the
  // posting function it finds (a call is [id, encoded name, arguments]).
  var send = Function.prototype.call.bind(MessagePort.prototype.postMessage);
  var isArray = Array.isArray;
  var decodeName = decodeURIComponent;
  var record = Function.prototype.call.bind(Array.prototype.push);
  MessagePort.prototype.postMessage = function (message) {
    if (isArray(message) && message.length === 3 && typeof message[0] === "number" && typeof message[1] === "string") {
      var cmd = decodeName(message[1]);
      record(calls, cmd);
      report("invoke", { cmd: cmd });
    }
    return arguments.length > 1 ? send(this, message, arguments[1]) : send(this, message);
  };
  // Under a policy without 'unsafe-eval', a task comes as a script of the
  // server's origin instead.
  var scripted = new Map();
  window.__standinTask = function (taskId, fn) {
    var done = scripted.get(taskId);
    scripted.delete(taskId);
    if (done) done(fn);
  };
  function compile(task) {
    try {
      return Promise.resolve((0, eval)("(async function(){" + task.code + "\n})"));
    } catch (e) {
      if (!(e instanceof EvalError)) throw e;
      return new Promise(function (resolve, reject) {
        scripted.set(task.taskId, resolve);
        var s = document.createElement("script");
        s.src = server + "/task.js?id=" + task.taskId;
        s.onerror = function () { reject(new Error("the task script did not load")); };
        (document.head || document.documentElement).appendChild(s);
      });
    }
  }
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
      var task;
      try {
        task = await r.json();
      } catch (e) {
        // A poll cut off in its body (the server busy, the connection
        // reset) must not end the loop: the page would take no more tasks.
        await new Promise(function (ok) { setTimeout(ok, 500); });
        continue;
      }
      var out = {};
      try {
        out.result = await (await compile(task))();
      } catch (e) {
        out.error = e && e.message !== undefined ? String(e.message) : typeof e === "string" ? e : JSON.stringify(e);
      }
      // Not waited for: when the shell refuses the page's top navigation the
      // engine stops the page's loads, and a keepalive report then in flight
      // may never settle; the loop would take no more tasks.
      reportResult(out, task.taskId);
    }
  }
  function start() { load(); loop(); }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
