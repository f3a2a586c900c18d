// Time and memory of the storage snapshot script in the real web view: dump
// and restoreWithRollback of (a) one store of 100,000 small records and (b) a
// database of 100 blobs of 1 MiB. Memory is the web process's: RSS before and
// after each step and its peak (VmHWM, reset before each step where the
// kernel allows). Each case runs in a fresh shell and home. Run through
// bench/run.sh storage [binary].
import fs from "node:fs";
import path from "node:path";

import { startStandin } from "../tests/e2e/standin/server.mjs";
import { certDir, descendants, launch, makeHome, shellBinary, sleep } from "../tests/e2e/lib/harness.mjs";

const STEP_MS = Number(process.env.BENCH_STEP_MS || 240000);

const comm = (pid) => { try { return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim(); } catch { return ""; } };

function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(text)?.[1] || 0);
  return { rss: kib("VmRSS"), hwm: kib("VmHWM") };
}

// The web process that shows the page: the shell's WebKitWebProcess
// descendant (the largest, should the engine keep a spare one).
function webProcess(shellPid) {
  const web = descendants(shellPid).filter((p) => comm(p).startsWith("WebKitWebProces"));
  if (!web.length) throw new Error("no web process found");
  return web.map((p) => ({ p, rss: status(p).rss })).sort((a, b) => b.rss - a.rss)[0].p;
}

// Writing 5 to clear_refs resets VmHWM to the current RSS (Linux 4.0 and later).
function resetPeak(pid) {
  try { fs.writeFileSync(`/proc/${pid}/clear_refs`, "5"); return true; } catch { return false; }
}

const SEED = {
  records: `
    const f = window.fixture;
    const db = await f.open("bench-records", 1, (d) => d.createObjectStore("items", { keyPath: "id" }).createIndex("byDay", "day"));
    for (let start = 0; start < 100000; start += 10000) {
      const rows = [];
      for (let i = start; i < start + 10000; i++) rows.push([i, { id: i, day: "2024-05-" + String(1 + (i % 28)).padStart(2, "0"), n: i % 50, ok: i % 3 === 0, text: "question " + i }]);
      await f.fill(db, "items", rows);
    }
    db.close();
    return "100000 records";`,
  blobs: `
    const f = window.fixture;
    const db = await f.open("bench-blobs", 1, (d) => d.createObjectStore("files", { autoIncrement: true }));
    for (let start = 0; start < 100; start += 10) {
      const rows = [];
      for (let i = start; i < start + 10; i++) {
        const b = new Uint8Array(1 << 20);
        for (let o = 0; o < b.length; o += 65536) crypto.getRandomValues(b.subarray(o, o + 65536));
        rows.push([undefined, { name: "blob-" + i, blob: new Blob([b], { type: "application/octet-stream" }) }]);
      }
      await f.fill(db, "files", rows);
    }
    db.close();
    return "100 blobs of 1 MiB";`,
};

const STEPS = {
  dump: `
    const t0 = performance.now();
    window.__snap = await TvkStorageSnapshot.dump();
    const ms = performance.now() - t0;
    const t1 = performance.now();
    const text = JSON.stringify(window.__snap);
    return { ms, stringifyMs: performance.now() - t1, chars: text.length, records: TvkStorageSnapshot.summary(window.__snap).records };`,
  restore: `
    const t0 = performance.now();
    const r = await TvkStorageSnapshot.restoreWithRollback(window.__snap, { pre: window.__snap });
    const ms = performance.now() - t0;
    window.__snap = null;
    return { ms, ok: r.ok, error: r.error || null, records: r.counts ? r.counts.records : null };`,
};

async function runCase(site, name) {
  const home = makeHome();
  home.env.TVK_TEST_SCRIPT = path.resolve("tests/e2e/standin/pages/site.js");
  const shell = launch(home, []);
  const rows = [];
  try {
    const t0 = Date.now();
    await site.waitFor((r) => r.at >= t0 && r.kind === "load" && r.top && r.href.startsWith(site.siteOrigin + "/"), 30000, "site page");
    const onSite = (href, poll) => poll.top && href.startsWith(site.siteOrigin + "/");
    await site.run(`setTimeout(() => { location.href = "/storage"; }, 50); return 1;`, { match: onSite });
    const onStorage = (href, poll) => poll.top && href.startsWith(site.siteOrigin + "/storage");
    const seeded = await site.run(SEED[name], { match: onStorage, ms: STEP_MS });
    if (seeded.error) throw new Error(`seeding failed: ${seeded.error}`);
    await sleep(1000);
    const web = webProcess(shell.pid);
    for (const step of ["dump", "restore"]) {
      const before = status(web);
      const reset = resetPeak(web);
      const r = await site.run(STEPS[step], { match: onStorage, ms: STEP_MS });
      if (r.error) throw new Error(`${step} failed: ${r.error}`);
      const after = status(web);
      rows.push({ step, ...r.result, rssBefore: before.rss, rssAfter: after.rss, peak: after.hwm, peakReset: reset });
    }
  } finally {
    await shell.stop();
    home.cleanup();
  }
  return rows;
}

const mib = (kib) => (kib / 1024).toFixed(0);
const site = await startStandin({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
const results = {};
try {
  for (const name of ["records", "blobs"]) {
    try {
      results[name] = await runCase(site, name);
    } catch (e) {
      results[name] = e;
    }
  }
} finally {
  await site.close();
}

console.log(`storage snapshot in the web view (binary ${shellBinary})`);
for (const [name, rows] of Object.entries(results)) {
  console.log(name === "records" ? "(a) one store of 100,000 small records" : "(b) 100 blobs of 1 MiB in one database");
  if (rows instanceof Error) { console.log(`  failed: ${rows.message}`); continue; }
  for (const r of rows) {
    const extra = r.step === "dump"
      ? `, JSON.stringify ${r.stringifyMs.toFixed(0)} ms, ${(r.chars / 1048576).toFixed(1)} Mi characters`
      : `, ok ${r.ok}${r.error ? ` (${r.error})` : ""}`;
    console.log(`  ${(r.step === "dump" ? "dump" : "restoreWithRollback").padEnd(19)} ${r.ms.toFixed(0).padStart(6)} ms${extra}; web process RSS ${mib(r.rssBefore)} → ${mib(r.rssAfter)} MiB, ` +
      `peak ${mib(r.peak)} MiB${r.peakReset ? "" : " (lifetime peak: the kernel refused the reset)"}`);
  }
}
