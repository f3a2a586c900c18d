// Idle cost of the shell while its window is hidden and the background loop
// runs: CPU time and wake-ups (context switches) of the shell, of its web
// processes and of the loop's own thread over a quiet stretch, beside surf
// (a minimal WebKitGTK browser) idling on the same page. Prints figures.
// Run through bench/run.sh idle; BENCH_IDLE_SECS sets the stretch (300).
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { startStandin } from "../tests/e2e/standin/server.mjs";
import { certDir, descendants, launch, makeHome, sleep, shellBinary } from "../tests/e2e/lib/harness.mjs";

const seconds = Number(process.env.BENCH_IDLE_SECS || 300);
const settleMs = 15000;
const ticksPerSecond = 100;  // USER_HZ on Linux

// CPU ticks and context switches of every thread of `pid`, of the thread
// named `thread` alone, and per thread name; null once the process is gone.
function sample(pid, thread) {
  const out = { cpu: 0, switches: 0, thread: null, byName: {} };
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch { return null; }
  for (const tid of tasks) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const cpu = Number(fields[11]) + Number(fields[12]);
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, "utf8");
      const switches = Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]) +
        Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]);
      out.cpu += cpu;
      out.switches += switches;
      const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
      if (thread && name === thread) out.thread = { cpu, switches };
      out.byName[name] = (out.byName[name] || 0) + switches;
    } catch {}
  }
  return out;
}

// Figures of a process tree over the stretch: the main process, its
// helpers together, and one named thread of the main process.
async function idle(proc, thread) {
  await sleep(settleMs);
  const helpers = descendants(proc.pid);
  const before = { own: sample(proc.pid, thread), helpers: helpers.map((p) => sample(p)) };
  await sleep(seconds * 1000);
  const after = { own: sample(proc.pid, thread), helpers: helpers.map((p) => sample(p)) };
  // Helpers that came or went during the stretch are left out.
  const both = helpers.map((_, i) => [before.helpers[i], after.helpers[i]]).filter(([b, a]) => b && a);
  const sum = (i, key) => both.reduce((acc, pair) => acc + pair[i][key], 0);
  const busiest = Object.entries(after.own.byName)
    .map(([name, n]) => [name, n - (before.own.byName[name] || 0)])
    .sort((a, b) => b[1] - a[1]).slice(0, 4);
  return {
    busiest,
    processes: 1 + both.length,
    ownCpu: (after.own.cpu - before.own.cpu) / ticksPerSecond,
    ownSwitches: after.own.switches - before.own.switches,
    helperCpu: (sum(1, "cpu") - sum(0, "cpu")) / ticksPerSecond,
    helperSwitches: sum(1, "switches") - sum(0, "switches"),
    threadSwitches: after.own.thread && before.own.thread ? after.own.thread.switches - before.own.thread.switches : null,
    threadCpu: after.own.thread && before.own.thread ? (after.own.thread.cpu - before.own.thread.cpu) / ticksPerSecond : null,
  };
}

function line(name, r) {
  const perMin = (n) => (n / (seconds / 60)).toFixed(1);
  const parts = [
    `${name.padEnd(6)} processes ${r.processes}`,
    `own CPU ${r.ownCpu.toFixed(2)} s (${(100 * r.ownCpu / seconds).toFixed(3)} %)`,
    `own wake-ups ${r.ownSwitches} (${perMin(r.ownSwitches)}/min)`,
    `helpers CPU ${r.helperCpu.toFixed(2)} s (${(100 * r.helperCpu / seconds).toFixed(3)} %)`,
    `helpers wake-ups ${r.helperSwitches} (${perMin(r.helperSwitches)}/min)`,
  ];
  if (r.threadSwitches !== null)
    parts.push(`loop thread wake-ups ${r.threadSwitches} (${perMin(r.threadSwitches)}/min), CPU ${r.threadCpu.toFixed(2)} s`);
  console.log(parts.join(", "));
  console.log(`${"".padEnd(6)} own threads with most wake-ups: ${r.busiest.map(([n, k]) => `${n} ${k}`).join(", ")}`);
}

const site = await startStandin({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
try {
  console.log(`idle stretch ${seconds} s after ${settleMs / 1000} s to settle (binary ${shellBinary})`);
  const home = makeHome();
  home.env.TVK_TEST_SCRIPT = path.resolve("tests/e2e/standin/pages/site.js");
  // The release tick and unit, whatever the environment says.
  delete home.env.TVK_TEST_LOOP_TICK_SECS;
  delete home.env.TVK_TEST_REMINDER_UNIT_SECS;
  const shell = launch(home, ["--hidden"]);
  await site.waitFor((r) => r.kind === "load" && r.top, 30000, "the hidden shell's page");
  line("shell", await idle(shell, "tvk-loop"));
  await shell.stop();
  home.cleanup();

  const surfHome = makeHome();
  const surf = spawn("surf", [site.siteOrigin + "/"], { env: surfHome.env, stdio: "ignore" });
  const surfGone = new Promise((r) => surf.on("exit", r));
  const surfResult = await idle({ pid: surf.pid }, null);
  line("surf", surfResult);
  surf.kill("SIGTERM");
  await Promise.race([surfGone, sleep(3000)]);
  surfHome.cleanup();
} finally {
  await site.close();
}
