// A page driver's prefix that catches the storage jobs the shell hands to
// the page instead of running them: a job of one of `ops` (every op when
// none are named) is kept as [op, nonce, performance.now()] in
// window[`name`] and answered at once; other jobs run as they would.
export function catchStorageJobs(name, ops = null) {
  return `(function () {
  var define = Object.defineProperty;
  var ops = ${JSON.stringify(ops)};
  Object.defineProperty = function (o, k, d) {
    if (o === window && k === "__tvkStorageJob" && d && typeof d.value === "function") {
      var run = d.value;
      d = Object.assign({}, d, { value: function (op, nonce) {
        if (ops && ops.indexOf(op) < 0) return run(op, nonce);
        window[${JSON.stringify(name)}] = [op, nonce, performance.now()];
        return Promise.resolve();
      } });
    }
    return define.call(Object, o, k, d);
  };
})();
`;
}
