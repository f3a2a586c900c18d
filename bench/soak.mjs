// Memory over a working day: the shell stays hidden in the tray while the
// page reports a study status every 30 s (bench/status-page.js), the loop
// passes every minute, reminders go to a notification daemon and the
// automatic backup runs. Prints, every few minutes, the PSS of the whole
// process tree, the shell's own heap in use (mallinfo2, read through the
// development build's heap probe) and its anonymous memory, and at the end
// how much each moved since the reference sample and per status report.
// Run through bench/run.sh soak. BENCH_SOAK_MINS sets the length (60);
// shortened runs may pass TVK_TEST_LOOP_TICK_SECS and
// TVK_TEST_REMINDER_UNIT_SECS to make the loop and the reminders come faster.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { startStandin } from "../tests/e2e/standin/server.mjs";
import { certDir, descendants, makeHome, sleep, shellBinary } from "../tests/e2e/lib/harness.mjs";
import { DesktopBus, startNotificationDaemon } from "../tests/e2e/lib/tray.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const minutes = Number(process.env.BENCH_SOAK_MINS || 60);
// The reference sample: at 5 minutes, or a sixth in of a shortened run.
const refMs = Math.min(5, minutes / 6) * 60000;
const everyMs = Math.max(minutes * 60000 / 12, 30000);
const tick = Number(process.env.TVK_TEST_LOOP_TICK_SECS || 60);

function kib(file, key) {
  try { return Number(new RegExp(`^${key}:\\s+(\\d+)`, "m").exec(fs.readFileSync(file, "utf8"))?.[1] || 0); } catch { return 0; }
}

const site = await startStandin({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
const bus = await DesktopBus.start({ watcher: true });
const notifier = await startNotificationDaemon(bus);
const home = makeHome();
try {
  // The page tells the server each time it hands the shell a status, so the
  // reports can be counted; a real site does not, which costs a request.
  const script = path.join(home.root, "status-page.js");
  fs.writeFileSync(script, fs.readFileSync(path.join(here, "status-page.js"), "utf8") + `
(function () {
  if (window.top !== window) return;
  var status = window.TvkDesktopStatus;
  window.TvkDesktopStatus = function () {
    fetch("${site.siteOrigin}/report", { method: "POST", body: JSON.stringify({ kind: "soak-status" }) }).catch(function () {});
    return status();
  };
})();
`);
  home.env.TVK_TEST_SCRIPT = script;
  home.env.TVK_HEAP_PROBE = "1";
  fs.mkdirSync(home.configDir, { recursive: true });
  fs.writeFileSync(path.join(home.configDir, "settings.json"), JSON.stringify({ reminder_hours: 1, quiet_from: 0, quiet_to: 0 }));

  const child = spawn(shellBinary, ["--hidden"], { env: home.env, cwd: home.dirs.HOME, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (c) => (stderr += c));
  // Builds without the heap probe would end on the signal: BENCH_SOAK_HEAP=0.
  const heapNow = async () => {
    if (process.env.BENCH_SOAK_HEAP === "0") return NaN;
    const seen = stderr.length;
    child.kill("SIGUSR2");
    for (let i = 0; i < 50; i++) {
      const m = /heap in use (\d+) bytes/.exec(stderr.slice(seen));
      if (m) return Number(m[1]) / 1024;
      await sleep(100);
    }
    return NaN;
  };
  const t0 = performance.now();
  const sample = async () => {
    const pids = [child.pid, ...descendants(child.pid)];
    const pss = pids.reduce((n, p) => n + kib(`/proc/${p}/smaps_rollup`, "Pss"), 0);
    // PSS moves with whatever else maps the same libraries; private pages do not.
    const own = pids.reduce((n, p) => n + kib(`/proc/${p}/smaps_rollup`, "Private_Clean") +
      kib(`/proc/${p}/smaps_rollup`, "Private_Dirty"), 0);
    const anon = kib(`/proc/${child.pid}/smaps_rollup`, "Anonymous");
    const reports = site.reports.filter((r) => r.kind === "soak-status").length;
    const backupsDir = path.join(home.dirs.XDG_DATA_HOME, "com.talvenkoquiz.desktop", "backups");
    const backups = fs.existsSync(backupsDir) ? fs.readdirSync(backupsDir).length : 0;
    const reminders = (await notifier.notifications()).length;
    const s = { min: (performance.now() - t0) / 60000, pss, own, heap: await heapNow(), anon, reports, reminders, backups };
    console.log(`${s.min.toFixed(1).padStart(5)} min: tree PSS ${(pss / 1024).toFixed(1)} MiB, tree private ` +
      `${(own / 1024).toFixed(1)} MiB, own heap in use ` +
      `${s.heap.toFixed(0)} KiB, own anonymous ${anon} KiB, status reports ${reports}, reminders ${reminders}, backups ${backups}`);
    return s;
  };

  console.log(`soak ${minutes} min, loop tick ${tick} s, sample every ${(everyMs / 60000).toFixed(1)} min (binary ${shellBinary})`);
  await sleep(refMs);
  const ref = await sample();
  let last = ref;
  while (performance.now() - t0 < minutes * 60000) {
    await sleep(Math.min(everyMs, t0 + minutes * 60000 - performance.now()));
    last = await sample();
  }
  const reports = last.reports - ref.reports;
  const passes = Math.floor(((last.min - ref.min) * 60) / tick);
  console.log(`from ${ref.min.toFixed(1)} to ${last.min.toFixed(1)} min: tree PSS ${(100 * (last.pss / ref.pss - 1)).toFixed(1)} %, ` +
    `tree private ${(100 * (last.own / ref.own - 1)).toFixed(1)} %, ` +
    `own heap ${(last.heap - ref.heap).toFixed(0)} KiB (${reports ? ((last.heap - ref.heap) * 1024 / reports).toFixed(0) : "-"} bytes per status report, ` +
    `${reports} reports, about ${passes} loop passes), own anonymous ${last.anon - ref.anon} KiB`);
  if (!last.reminders || !last.backups) console.log("note: no reminder or no backup arrived");
  child.kill("SIGTERM");
  await Promise.race([new Promise((r) => child.on("exit", r)), sleep(5000)]);
} finally {
  await home.cleanup();
  await notifier.stop();
  await bus.close();
  await site.close();
}
