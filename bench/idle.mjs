// Idle cost of the shell while its window is hidden and the background loop
// runs: CPU time and wake-ups (context switches) of the shell, of its web
// processes and of the loop's own thread over a quiet stretch, beside other
// browsers idling on the stand-in site: surf (a minimal WebKitGTK browser)
// on the bare page, surf on a reporting page and, where it is installed,
// Chromium's app mode on the reporting page. Prints figures.
// Run through bench/run.sh idle; BENCH_IDLE_SECS sets the stretch (300).
// BENCH_BEFORE_BINARY adds another build of the shell to the same run, for
// before-and-after figures.
//
// The shell's page reports a study status every 30 s, as the site does
// (bench/status-page.js through the bridge). The reporting page does the
// same without a bridge: the stand-in's front page with status-page.js and
// a same-origin POST of the status every 30 s (bench/status-report.js), so
// the browsers pay for a report as the shell does. All of them run at once
// in one X server against one stand-in site and are sampled over the same
// stretch, so whatever else loads the machine loads them alike.
//
// The stretch starts after BENCH_IDLE_SETTLE_SECS (90): a fresh shell makes
// its first backup 20 s after start and the engine collects the snapshot's
// garbage some 30 s later, work a resident shell has long done. Where perf
// is installed, each process's context switches and CPU are also counted by
// perf stat, which follows threads born during the stretch: the engine's
// short-lived threads (its memory scavenger, its collector's helpers) come
// and go between two samples of /proc and are missed there.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { startStandin } from "../tests/e2e/standin/server.mjs";
import { certDir, descendants, makeHome, repo, sleep, shellBinary } from "../tests/e2e/lib/harness.mjs";
import { load, versions } from "./versions.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const statusPage = path.join(here, "status-page.js");

const seconds = Number(process.env.BENCH_IDLE_SECS || 300);
const settleMs = Number(process.env.BENCH_IDLE_SETTLE_SECS || 90) * 1000;
const havePerf = spawnSync("perf", ["stat", "-e", "context-switches", "true"], { stdio: "ignore" }).status === 0;
const haveChromium = spawnSync("chromium", ["--version"], { stdio: "ignore" }).status === 0;
const ticksPerSecond = 100;  // USER_HZ on Linux

// The CPU ticks of a process (its threads, live and gone) and each live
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

// perf stat on one process from now until stop(): context switches and CPU
// milliseconds of all its threads, those born after the start included.
function perfStat(pid) {
  const child = spawn("perf", ["stat", "-x", ",", "-e", "context-switches,task-clock", "-p", String(pid)], { stdio: ["ignore", "ignore", "pipe"] });
  let text = "";
  child.stderr.on("data", (c) => (text += c));
  // "close", not "exit": the exit can come before the last of stderr is read.
  const done = new Promise((r) => child.on("close", r));
  return {
    async stop() {
      child.kill("SIGINT");
      await Promise.race([done, sleep(5000)]);
      const row = (event) => text.split("\n").find((l) => l.split(",")[2] === event);
      const value = (event) => Number((row(event) || "").split(",")[0]) || 0;
      if (!row("context-switches")) console.log(`perf stat -p ${pid} counted nothing: ${text.trim().replaceAll("\n", " | ") || "(no output)"}`);
      return { switches: value("context-switches"), ms: value("task-clock") };
    },
  };
}

// The figures of every subject over one stretch: each is a process tree,
// its main process, its helpers together and one named thread of the main
// process. The samples of all of them are taken back to back.
async function idleAll(subjects) {
  await sleep(settleMs);
  for (const s of subjects) {
    s.helpers = descendants(s.pid);
    s.counters = havePerf ? [s.pid, ...s.helpers].map((p) => perfStat(p)) : [];
  }
  if (havePerf) await sleep(1000);  // perf attaches before the first sample
  const loadBefore = load();
  for (const s of subjects) s.before = { own: sample(s.pid), helpers: s.helpers.map((p) => sample(p)) };
  const reportsBefore = site.reports.length;
  await sleep(seconds * 1000);
  for (const s of subjects) s.after = { own: sample(s.pid), helpers: s.helpers.map((p) => sample(p)) };
  const reports = site.reports.slice(reportsBefore);
  const loadAfter = load();
  const counted = await Promise.all(subjects.map((s) => Promise.all(s.counters.map((c) => c.stop()))));
  const results = subjects.map((s, i) => {
    if (!s.before.own || !s.after.own) return { gone: true };
    return { ...figures(s, counted[i]), reports: s.who ? reports.filter((r) => r.kind === "status" && r.who === s.who).length : null };
  });
  return { results, loadBefore, loadAfter };
}

function figures(s, counted) {
  const own = threadSwitches(s.before.own, s.after.own);
  const pairs = s.helpers.map((_, i) => [s.before.helpers[i], s.after.helpers[i]]).filter(([b, a]) => b && a);
  const helperThreads = pairs.flatMap(([b, a]) => threadSwitches(b, a));
  const loop = own.filter((t) => s.thread && t.name === s.thread);
  const byName = (ts) => Object.entries(ts.reduce((m, t) => ((m[t.name] = (m[t.name] || 0) + t.switches), m), {}))
    .sort((a, b) => b[1] - a[1]).slice(0, 6);
  const total = (ts) => ts.reduce((n, t) => n + t.switches, 0);
  return {
    busiest: byName(own),
    helperBusiest: byName(helperThreads),
    processes: 1 + pairs.length,
    ownCpu: (s.after.own.cpu - s.before.own.cpu) / ticksPerSecond,
    ownSwitches: total(own),
    helperCpu: pairs.reduce((n, [b, a]) => n + a.cpu - b.cpu, 0) / ticksPerSecond,
    helperSwitches: total(helperThreads),
    threadSwitches: loop.length ? total(loop) : null,
    threadCpu: loop.length ? loop.reduce((n, t) => n + t.cpu, 0) / ticksPerSecond : null,
    perf: counted.length ? { own: counted[0], helpers: counted.slice(1).reduce((a, c) => ({ switches: a.switches + c.switches, ms: a.ms + c.ms }), { switches: 0, ms: 0 }) } : null,
  };
}

const pad = 20;

function line(name, r) {
  if (r.gone) { console.log(`${name.padEnd(pad)} ended before the stretch did: no figures`); return; }
  const perMin = (n) => (n / (seconds / 60)).toFixed(1);
  const parts = [
    `${name.padEnd(pad)} processes ${r.processes}`,
    `own CPU ${r.ownCpu.toFixed(2)} s (${(100 * r.ownCpu / seconds).toFixed(3)} %)`,
    `own wake-ups ${r.ownSwitches} (${perMin(r.ownSwitches)}/min)`,
    `helpers CPU ${r.helperCpu.toFixed(2)} s (${(100 * r.helperCpu / seconds).toFixed(3)} %)`,
    `helpers wake-ups ${r.helperSwitches} (${perMin(r.helperSwitches)}/min)`,
  ];
  if (r.threadSwitches !== null)
    parts.push(`loop thread wake-ups ${r.threadSwitches} (${perMin(r.threadSwitches)}/min), CPU ${r.threadCpu.toFixed(2)} s`);
  if (r.reports !== null) parts.push(`status reports at the site ${r.reports}`);
  console.log(parts.join(", "));
  console.log(`${"".padEnd(pad)} own threads with most wake-ups: ${r.busiest.map(([n, k]) => `${n} ${k}`).join(", ")}`);
  console.log(`${"".padEnd(pad)} helpers' threads with most wake-ups: ${r.helperBusiest.map(([n, k]) => `${n} ${k}`).join(", ")}`);
  if (r.perf)
    console.log(`${"".padEnd(pad)} perf stat, threads born in the stretch included: own ${r.perf.own.switches} switches ` +
      `(${perMin(r.perf.own.switches)}/min), ${(r.perf.own.ms / 1000).toFixed(2)} s CPU; helpers ${r.perf.helpers.switches} ` +
      `switches (${perMin(r.perf.helpers.switches)}/min), ${(r.perf.helpers.ms / 1000).toFixed(2)} s CPU`);
}

function ratios(name, r, baseName, base) {
  if (r.gone || base.gone) return;
  const q = (a, b) => (b > 0 ? (a / b).toFixed(2) : "-");
  console.log(`${name} / ${baseName}: own wake-ups ${q(r.ownSwitches, base.ownSwitches)}, helpers' wake-ups ` +
    `${q(r.helperSwitches, base.helperSwitches)}, CPU ${q(r.ownCpu + r.helperCpu, base.ownCpu + base.helperCpu)}` +
    (r.perf && base.perf ? `; by perf stat: own ${q(r.perf.own.switches, base.perf.own.switches)}, helpers ` +
      `${q(r.perf.helpers.switches, base.perf.helpers.switches)}, CPU ${q(r.perf.own.ms + r.perf.helpers.ms, base.perf.own.ms + base.perf.helpers.ms)}` : ""));
}

function started(name, cmd, args, home, extra = {}) {
  const child = spawn(cmd, args, { env: home.env, cwd: home.dirs.HOME, stdio: "ignore" });
  const gone = new Promise((r) => child.on("exit", r));
  return {
    name, pid: child.pid, home, ...extra,
    async stop() {
      // A browser's helpers can outlive it for a moment, still writing in
      // its profile: they go too before the home is removed.
      const helpers = descendants(child.pid);
      child.kill("SIGTERM");
      if (!(await Promise.race([gone.then(() => true), sleep(5000)]))) child.kill("SIGKILL");
      for (const pid of helpers) { try { process.kill(pid, "SIGKILL"); } catch {} }
      for (let i = 0; i < 50 && helpers.some((pid) => fs.existsSync(`/proc/${pid}`)); i++) await sleep(100);
      await home.cleanup();
    },
  };
}

function shell(name, binary) {
  // No test driver in the page: its long poll would be a wake-up of its own.
  const home = makeHome();
  // The release tick and unit, whatever the environment says.
  delete home.env.TVK_TEST_LOOP_TICK_SECS;
  delete home.env.TVK_TEST_REMINDER_UNIT_SECS;
  home.env.TVK_TEST_SCRIPT = statusPage;
  return started(name, binary, ["--hidden"], home, { thread: "tvk-loop", binary });
}

function surf(name, url, who) {
  // -t: the stand-in's development certificate would fail the strict TLS
  // check, and surf would idle on its error page instead of the site's.
  return started(name, "surf", ["-t", url], makeHome(), { who, url });
}

function chromium(name, url, who) {
  const home = makeHome();
  return started(name, "chromium", [
    "--app=" + url, "--user-data-dir=" + fs.mkdtempSync(path.join(home.root, "chromium-")),
    "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--no-default-browser-check", "--password-store=basic",
    // The stand-in's certificate is the development one, which Chromium does not know.
    "--ignore-certificate-errors",
    ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
  ], home, { who, url });
}

// The reporting page: the stand-in's front page with the status script of
// the shell's page and the report that the bridge would make, answered
// ahead of the stand-in's own pages.
const frontPage = fs.readFileSync(path.join(repo, "tests/e2e/standin/pages/index.html"), "utf8");
const reportScript = `<script>\n${fs.readFileSync(statusPage, "utf8")}\n${fs.readFileSync(path.join(here, "status-report.js"), "utf8")}\n</script>\n`;
const reportingLoads = [];
function reportingPage(req, res) {
  const url = new URL(req.url, "https://localhost");
  if (req.method !== "GET" || url.pathname !== "/" || !url.searchParams.has("report")) return false;
  reportingLoads.push({ who: url.searchParams.get("report"), at: Date.now() });
  res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
  res.end(frontPage.replace("</body>", reportScript + "</body>"));
  return true;
}

const site = await startStandin({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem"), page: reportingPage });
const subjects = [];
try {
  console.log(`idle stretch ${seconds} s after ${settleMs / 1000} s to settle (binary ${shellBinary}), all at once`);
  console.log(versions());
  if (!havePerf) console.log("perf stat does not work here: /proc's counts only");
  const since = Date.now();
  if (process.env.BENCH_BEFORE_BINARY) subjects.push(shell("before", path.resolve(process.env.BENCH_BEFORE_BINARY)));
  subjects.push(shell("shell", shellBinary));
  const shells = subjects.length;
  subjects.push(surf("surf", `${site.siteOrigin}/?idle=surf`, null));
  subjects.push(surf("surf, reporting", `${site.siteOrigin}/?report=surf`, "surf"));
  if (haveChromium) subjects.push(chromium("chromium, reporting", `${site.siteOrigin}/?report=chromium`, "chromium"));
  else console.log("chromium is not installed (bash bench/setup.sh): no Chromium figures");

  const { results, loadBefore, loadAfter } = await idleAll(subjects);
  console.log(`at the stretch's start: ${loadBefore}; at its end: ${loadAfter}`);

  // A page that never loaded idles on an error page, which says nothing.
  // A build from another tree trusts that tree's development certificate,
  // not this one's, and would idle on its offline page.
  const shellLoads = site.requests.filter((r) => r.at >= since && r.url === "/" && r.origin === site.siteOrigin).length;
  if (shellLoads < shells) {
    console.log(`only ${shellLoads} of ${shells} shells loaded the site's page (does each trust ${certDir}?): their figures are not the site's`);
    process.exitCode = 1;
  }
  if (!site.requests.some((r) => r.at >= since && r.url === "/?idle=surf")) {
    console.log("surf never loaded the bare page: its figures are not the site's");
    process.exitCode = 1;
  }
  for (const s of subjects.filter((s) => s.who)) {
    if (!reportingLoads.some((l) => l.who === s.who)) {
      console.log(`${s.name} never loaded the reporting page: its figures are not the site's`);
      process.exitCode = 1;
    }
  }

  subjects.forEach((s, i) => line(s.name, results[i]));
  const by = Object.fromEntries(subjects.map((s, i) => [s.name, results[i]]));
  for (const s of subjects.slice(0, shells))
    for (const base of ["surf", "surf, reporting", "chromium, reporting"])
      if (by[base]) ratios(s.name, by[s.name], base, by[base]);
} finally {
  await Promise.all(subjects.map((s) => s.stop()));
  await site.close();
}
