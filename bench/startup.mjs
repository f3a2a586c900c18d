// Start-up time and memory of the real shell on the stand-in site, beside the
// same figures for surf (a minimal WebKitGTK browser) and Chromium in app mode
// loading the same page, the runs interleaved. Prints medians over several
// runs. Run through bench/run.sh (bench/setup.sh installs surf and Chromium).
// BENCH_BEFORE_BINARY adds another build of the shell to the same series;
// BENCH_PAGE_OK=1 injects the end-to-end driver to time the page's page_ok.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { startStandin } from "../tests/e2e/standin/server.mjs";
import { certDir, descendants, launch, makeHome, sleep, shellBinary } from "../tests/e2e/lib/harness.mjs";
import { load, versions } from "./versions.mjs";

const runs = Number(process.env.BENCH_RUNS || 7);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// Peak resident memory (VmHWM) and the latest proportional share (Pss) in KiB.
function memory(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    const hwm = Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] || 0);
    const roll = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const pss = Number(/Pss:\s+(\d+)/.exec(roll)?.[1] || 0);
    return { hwm, pss };
  } catch { return { hwm: 0, pss: 0 }; }
}

async function measure(site, start) {
  site.clear();
  const t0 = Date.now();
  const proc = start();
  const pageOk = site.waitFor((r) => r.kind === "invoke" && r.data?.cmd === "page_ok", 30000).catch(() => null);
  const dcl = await site.waitFor((r) => r.kind === "dcl" && r.top, 30000);
  const ok = await Promise.race([pageOk, sleep(3000).then(() => null)]);
  await sleep(1500); // let the page settle before reading memory
  const pids = [proc.pid, ...descendants(proc.pid)];
  let pssTotal = 0, hwmOwn = 0, hwmWeb = 0;
  for (const p of pids) {
    const m = memory(p);
    pssTotal += m.pss;
    if (p === proc.pid) hwmOwn = m.hwm; else hwmWeb += m.hwm;
  }
  await proc.stop();
  return { dcl: dcl.at - t0, pageOk: ok ? ok.at - t0 : null, pssTotal, hwmOwn, hwmWeb, processes: pids.length };
}

const site = await startStandin({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
const before = process.env.BENCH_BEFORE_BINARY ? path.resolve(process.env.BENCH_BEFORE_BINARY) : null;
const results = before ? { before: [], shell: [], surf: [], chromium: [] } : { shell: [], surf: [], chromium: [] };

function spawned(cmd, args, env) {
  const child = spawn(cmd, args, { env, stdio: "ignore" });
  const exited = new Promise((r) => child.on("exit", r));
  return { pid: child.pid, async stop() { child.kill("SIGTERM"); await Promise.race([exited, sleep(3000)]); child.kill("SIGKILL"); } };
}

const loadBefore = load();
try {
  for (let i = 0; i < runs; i++) {
    for (const [name, binary] of before ? [["before", before], ["shell", shellBinary]] : [["shell", shellBinary]]) {
      const home = makeHome();
      // The test driver reports page_ok but is no part of what users run.
      if (process.env.BENCH_PAGE_OK) home.env.TVK_TEST_SCRIPT = path.resolve("tests/e2e/standin/pages/site.js");
      results[name].push(await measure(site, () =>
        name === "shell" ? launch(home, []) : spawned(binary, [], { ...home.env })));
      await home.cleanup();
    }
    const home2 = makeHome();
    results.surf.push(await measure(site, () => {
      const child = spawn("surf", ["-t", site.siteOrigin + "/"], { env: home2.env, stdio: "ignore" });
      const exited = new Promise((r) => child.on("exit", r));
      return { pid: child.pid, async stop() { child.kill("SIGTERM"); await Promise.race([exited, sleep(3000)]); child.kill("SIGKILL"); } };
    }));
    await home2.cleanup();
    const home3 = makeHome();
    results.chromium.push(await measure(site, () => spawned("chromium", [
      "--app=" + site.siteOrigin + "/", "--user-data-dir=" + path.join(home3.dirs.HOME, "chromium"),
      "--no-first-run", "--no-default-browser-check", "--password-store=basic", "--ignore-certificate-errors",
      ...(process.getuid() === 0 ? ["--no-sandbox"] : []),
    ], home3.env)));
    await home3.cleanup();
  }
} finally {
  await site.close();
}

const mib = (kib) => (kib / 1024).toFixed(0);
console.log(`runs: ${runs} (binary ${shellBinary})`);
console.log(versions());
console.log(`before the runs: ${loadBefore}; after them: ${load()}`);
for (const [name, rs] of Object.entries(results)) {
  const line = [
    `${name.padEnd(6)} exec→DOMContentLoaded ${median(rs.map((r) => r.dcl))} ms`,
    // Without the driver no page_ok is heard.
    (name === "shell" || name === "before") && process.env.BENCH_PAGE_OK ? `exec→page_ok ${median(rs.map((r) => r.pageOk ?? NaN))} ms` : null,
    `PSS all processes ${mib(median(rs.map((r) => r.pssTotal)))} MiB`,
    `peak RSS own ${mib(median(rs.map((r) => r.hwmOwn)))} MiB`,
    `peak RSS helpers ${mib(median(rs.map((r) => r.hwmWeb)))} MiB`,
    `processes ${median(rs.map((r) => r.processes))}`,
  ].filter(Boolean).join(", ");
  console.log(line);
}
const med = (name, key) => median(results[name].map((r) => r[key]));
for (const name of before ? ["before", "shell"] : ["shell"])
  for (const other of ["surf", "chromium"])
    console.log(`${name}/${other}: load time ratio ${(med(name, "dcl") / med(other, "dcl")).toFixed(2)}, ` +
      `PSS ratio ${(med(name, "pssTotal") / med(other, "pssTotal")).toFixed(2)}`);
