// Injected by the idle and soak benchmarks (test builds read it from
// TVK_TEST_SCRIPT): the page reports a study status the way the site does,
// through the bridge's 30 s report. Nobody is studying, so the figures stay.
(function () {
  "use strict";
  if (window.top !== window) return;
  window.TvkDesktopStatus = function () {
    var d = new Date();
    var two = function (n) { return (n < 10 ? "0" : "") + n; };
    return {
      day: d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()),
      updatedAt: Date.now(),
      answers: 12,
      minutes: 30,
      plan: null,
      goals: [{ kind: "solve", done: 3, target: 10 }],
      goalDone: null,
      goalTarget: null,
    };
  };
})();
