// Threads of the real shell while a page redirects itself 100 times: every
// navigation starts a reachability probe on a thread of its own, which
// sleeps out the probe delay and, being stale, ends without network work.
// Prints the shell's thread count before, at its peak and after. Run
// through bench/run.sh probe_burst.
import fs from "node:fs";
import path from "node:path";

import { startStandin } from "../tests/e2e/standin/server.mjs";
import { certDir, launch, makeHome, sleep } from "../tests/e2e/lib/harness.mjs";

const HOPS = 100;
const delayMs = Number(process.env.TVK_TEST_PROBE_DELAY_MS || 12000);  // the release delay unless shortened

const threads = (pid) => Number(/Threads:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] || 0);

const site = await startStandin({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
const home = makeHome();
home.env.TVK_TEST_SCRIPT = path.resolve("tests/e2e/standin/pages/site.js");
if (process.env.TVK_TEST_PROBE_DELAY_MS) home.env.TVK_TEST_PROBE_DELAY_MS = process.env.TVK_TEST_PROBE_DELAY_MS;
const shell = launch(home, []);
try {
  const t0 = Date.now();
  await site.waitFor((r) => r.kind === "load" && r.top && r.at >= t0, 30000, "the first page");
  await sleep(delayMs + 3000);  // the start-up probes have ended
  const before = threads(shell.pid);
  let peak = before;
  let peakAt = 0;
  const sampler = setInterval(() => {
    const n = threads(shell.pid);
    if (n > peak) { peak = n; peakAt = Date.now(); }
  }, 10);
  const start = Date.now();
  await site.run(`setTimeout(() => location.replace("/hop?n=${HOPS - 1}"), 50); return 1;`, { match: (href, poll) => poll.top });
  const last = await site.waitFor((r) => r.kind === "load" && r.top && r.href.endsWith("/hop?n=0"), 120000, "the last hop");
  await sleep(delayMs + 3000);
  clearInterval(sampler);
  const after = threads(shell.pid);
  console.log(`navigations: ${HOPS} in ${last.at - start} ms (probe delay ${delayMs} ms)`);
  console.log(`shell threads: ${before} before, ${peak} at the peak (${peakAt - start} ms after the first hop), ${after} after`);
  console.log(`probe threads at the peak: ${peak - before}`);
} finally {
  await shell.stop();
  await home.cleanup();
  await site.close();
}
