// Idle cost of the shell while its window is hidden and the background loop
// runs: CPU time and wake-ups (context switches) of the shell, of its web
// processes and of the loop's own thread over a quiet stretch, beside surf
// (a minimal WebKitGTK browser) idling on the same page. Prints figures.
// Run through bench/run.sh idle; BENCH_IDLE_SECS sets the stretch (300).
// BENCH_BEFORE_BINARY adds another build of the shell to the same run, for
// before-and-after figures. The page reports a study status every 30 s, as
// the site does (bench/status-page.js). The stretch starts after
// BENCH_IDLE_SETTLE_SECS (90): a fresh shell makes its first backup 20 s
// after start and the engine collects the snapshot's garbage some 30 s later,
// work a resident shell has long done. Where perf is installed, each
// process's context switches and CPU are also counted by perf stat, which
// follows threads born during the stretch: the engine's short-lived threads
// (its memory scavenger, its collector's helpers) come and go between two
// samples of /proc and are missed there.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { startStandin } from "../tests/e2e/standin/server.mjs";
import { certDir, descendants, makeHome, sleep, shellBinary } from "../tests/e2e/lib/harness.mjs";

const statusPage = path.resolve(path.dirname(new URL(import.meta.url).pathname), "status-page.js");

const seconds = Number(process.env.BENCH_IDLE_SECS || 300);
const settleMs = Number(process.env.BENCH_IDLE_SETTLE_SECS || 90) * 1000;
const havePerf = spawnSync("perf", ["--version"], { stdio: "ignore" }).status === 0;
const ticksPerSecond = 100;  // USER_HZ on Linux

// The process's CPU ticks (its threads, live and gone) and each live
// thread's context switches by thread id; null once the process is gone.
function sample(pid) {
  let stat, tasks;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch { return null; }
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const out = { cpu: Number(fields[11]) + Number(fields[12]), threads: new Map() };
  for (const tid of tasks) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, "utf8");
      const switches = Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]) +
        Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]);
      const tstat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
      const tf = tstat.slice(tstat.lastIndexOf(")") + 2).split(" ");
      const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
      out.threads.set(tid, { name, switches, cpu: Number(tf[11]) + Number(tf[12]) });
    } catch {}
  }
  return out;
}

// Switches per thread over the stretch: threads born during it count from
// zero; threads that ended during it are lost (an idle program ends few).
function threadSwitches(before, after) {
  const out = [];
  for (const [tid, t] of after.threads) {
    const b = before.threads.get(tid);
    out.push({ name: t.name, switches: t.switches - (b && b.name === t.name ? b.switches : 0),
               cpu: t.cpu - (b && b.name === t.name ? b.cpu : 0) });
  }
  return out;
}

// Figures of a process tree over the stretch: the main process, its
// helpers together, and one named thread of the main process.
async function idle(proc, thread) {
  await sleep(settleMs);
  const helpers = descendants(proc.pid);
  const counters = havePerf ? [proc.pid, ...helpers].map((p) => perfStat(p)) : [];
  const before = { own: sample(proc.pid), helpers: helpers.map((p) => sample(p)) };
  await sleep(seconds * 1000);
  const after = { own: sample(proc.pid), helpers: helpers.map((p) => sample(p)) };
  const counted = await Promise.all(counters.map((c) => c.stop()));
  const own = threadSwitches(before.own, after.own);
  const pairs = helpers.map((_, i) => [before.helpers[i], after.helpers[i]]).filter(([b, a]) => b && a);
  const helperThreads = pairs.flatMap(([b, a]) => threadSwitches(b, a));
  const loop = own.filter((t) => thread && t.name === thread);
  const byName = {};
  for (const t of own) byName[t.name] = (byName[t.name] || 0) + t.switches;
  const total = (ts) => ts.reduce((n, t) => n + t.switches, 0);
  return {
    busiest: Object.entries(byName).sort((a, b) => b[1] - a[1]).slice(0, 6),
    helperBusiest: Object.entries(helperThreads.reduce((m, t) => ((m[t.name] = (m[t.name] || 0) + t.switches), m), {}))
      .sort((a, b) => b[1] - a[1]).slice(0, 6),
    processes: 1 + pairs.length,
    ownCpu: (after.own.cpu - before.own.cpu) / ticksPerSecond,
    ownSwitches: total(own),
    helperCpu: pairs.reduce((n, [b, a]) => n + a.cpu - b.cpu, 0) / ticksPerSecond,
    helperSwitches: total(helperThreads),
    threadSwitches: loop.length ? total(loop) : null,
    threadCpu: loop.length ? loop.reduce((n, t) => n + t.cpu, 0) / ticksPerSecond : null,
    perf: counted.length ? { own: counted[0], helpers: counted.slice(1).reduce((a, c) => ({ switches: a.switches + c.switches, ms: a.ms + c.ms }), { switches: 0, ms: 0 }) } : null,
  };
}

// perf stat on one process from now until stop(): context switches and CPU
// milliseconds of all its threads, those born after the start included.
function perfStat(pid) {
  const child = spawn("perf", ["stat", "-x", ",", "-e", "context-switches,task-clock", "-p", String(pid)], { stdio: ["ignore", "ignore", "pipe"] });
  let text = "";
  child.stderr.on("data", (c) => (text += c));
  const done = new Promise((r) => child.on("exit", r));
  return {
    async stop() {
      child.kill("SIGINT");
      await Promise.race([done, sleep(5000)]);
      const value = (event) => Number((text.split("\n").find((l) => l.split(",")[2] === event) || "").split(",")[0]) || 0;
      return { switches: value("context-switches"), ms: value("task-clock") };
    },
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
  console.log(`${"".padEnd(6)} helpers' threads with most wake-ups: ${r.helperBusiest.map(([n, k]) => `${n} ${k}`).join(", ")}`);
  if (r.perf)
    console.log(`${"".padEnd(6)} perf stat, threads born in the stretch included: own ${r.perf.own.switches} switches ` +
      `(${perMin(r.perf.own.switches)}/min), ${(r.perf.own.ms / 1000).toFixed(2)} s CPU; helpers ${r.perf.helpers.switches} ` +
      `switches (${perMin(r.perf.helpers.switches)}/min), ${(r.perf.helpers.ms / 1000).toFixed(2)} s CPU`);
}

function ratios(name, r, base) {
  const q = (a, b) => (b > 0 ? (a / b).toFixed(2) : "-");
  console.log(`${name.padEnd(6)} / surf: own wake-ups ${q(r.ownSwitches, base.ownSwitches)}, helpers' wake-ups ` +
    `${q(r.helperSwitches, base.helperSwitches)}, CPU ${q(r.ownCpu + r.helperCpu, base.ownCpu + base.helperCpu)}` +
    (r.perf && base.perf ? `; by perf stat: own ${q(r.perf.own.switches, base.perf.own.switches)}, helpers ` +
      `${q(r.perf.helpers.switches, base.perf.helpers.switches)}, CPU ${q(r.perf.own.ms + r.perf.helpers.ms, base.perf.own.ms + base.perf.helpers.ms)}` : ""));
}

async function shellIdle(binary) {
  // No test driver in the page: its long poll would be a wake-up of its own.
  const home = makeHome();
  // The release tick and unit, whatever the environment says.
  delete home.env.TVK_TEST_LOOP_TICK_SECS;
  delete home.env.TVK_TEST_REMINDER_UNIT_SECS;
  home.env.TVK_TEST_SCRIPT = statusPage;
  const since = Date.now();
  const child = spawn(binary, ["--hidden"], { env: home.env, cwd: home.dirs.HOME, stdio: "ignore" });
  const gone = new Promise((r) => child.on("exit", r));
  const result = await idle({ pid: child.pid }, "tvk-loop");
  // A build from another tree trusts that tree's development certificate,
  // not this one's: it would idle on its offline page, which says nothing.
  if (!site.requests.some((r) => r.at >= since && r.url === "/" && r.origin === site.siteOrigin)) {
    console.log(`${binary} never loaded the site's page (does it trust ${certDir}?): its figures are not the site's`);
    process.exitCode = 1;
  }
  child.kill("SIGTERM");
  if (!(await Promise.race([gone.then(() => true), sleep(5000)]))) child.kill("SIGKILL");
  home.cleanup();
  return result;
}

const site = await startStandin({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
try {
  console.log(`idle stretch ${seconds} s after ${settleMs / 1000} s to settle (binary ${shellBinary})`);
  const shells = [["shell", shellBinary]];
  if (process.env.BENCH_BEFORE_BINARY) shells.unshift(["before", path.resolve(process.env.BENCH_BEFORE_BINARY)]);
  const results = [];
  for (const [name, binary] of shells) {
    const r = await shellIdle(binary);
    results.push([name, r]);
    line(name, r);
  }

  const surfHome = makeHome();
  const surf = spawn("surf", [site.siteOrigin + "/"], { env: surfHome.env, stdio: "ignore" });
  const surfGone = new Promise((r) => surf.on("exit", r));
  const surfResult = await idle({ pid: surf.pid }, null);
  line("surf", surfResult);
  for (const [name, r] of results) ratios(name, r, surfResult);
  surf.kill("SIGTERM");
  await Promise.race([surfGone, sleep(3000)]);
  surfHome.cleanup();
} finally {
  await site.close();
}
