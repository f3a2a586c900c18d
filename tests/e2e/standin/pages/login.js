// The site's side of a native login: it builds the authorize URL (the PKCE
// challenge is a fixed stand-in), waits for the callback, then acknowledges.
// ?mode= picks how the stand-in provider comes back (redirect, hop, script).
(function () {
  var mode = new URLSearchParams(location.search).get("mode") || "redirect";
  function report(kind, data) { if (window.standinReport) window.standinReport(kind, data); }
  document.getElementById("login").onclick = function () {
    var desk = window.TvkDesktop;
    var url = "https://localhost:8444/auth/v1/authorize?provider=google" +
      "&redirect_to=" + encodeURIComponent(desk.callbackScheme + "://auth-callback") +
      "&code_challenge=stand-in-challenge&code_challenge_method=S256&mode=" + mode;
    desk.authenticate({ url: url, callbackScheme: desk.callbackScheme }).then(function (cb) {
      document.getElementById("outcome").textContent = "signed in";
      report("login", { ok: true, keys: Object.keys(cb), id: cb.id, url: cb.url });
      return desk.ackAuthCallback(cb.id, { result: "ok" }).then(function () { report("acked", { id: cb.id }); });
    }, function (e) {
      document.getElementById("outcome").textContent = e.message;
      report("login", { ok: false, message: e.message, code: e.code || null });
    });
  };
  window.__recovered = [];
  desk_recovery();
  function desk_recovery() {
    if (!window.TvkDesktop) return;
    window.TvkDesktop.onAuthCallback(function (cb) {
      report("recovered", { id: cb.id, url: cb.url });
      return window.TvkDesktop.ackAuthCallback(cb.id, { result: "ok" }).then(function () { report("acked", { id: cb.id }); });
    });
  }
})();
