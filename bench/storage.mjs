// Time and memory of the storage snapshot script in the real web view: dump
// and restoreWithRollback of (a) one store of 100,000 small records and (b) a
// database of 100 blobs of 1 MiB, each beside what the engine itself needs
// for the same work on the same data in the same run (bench/storage-floor.js).
// Memory is the web process's: RSS before and after each step and its peak
// (VmHWM, reset before each step where the kernel allows), also as bytes per
// character of the snapshot text. Each case runs its floors in one fresh shell and
// home and each script's steps in another, on freshly seeded data.
// Run through bench/run.sh storage [binary]. BENCH_STORAGE_BASELINE=<git
// revision> also runs every case with the script of that revision (evaluated
// in the page over the same page facilities), in the same run, for a before
// and after under the same load.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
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

const FLOOR = fs.readFileSync(new URL("./storage-floor.js", import.meta.url), "utf8");
const BASELINE = process.env.BENCH_STORAGE_BASELINE || "";

// The script under test as window.__S: the one the shell injected, or another
// revision's, evaluated over a stand-in of the page's global object.
function scriptSetup(variant) {
  if (variant === "current") return "window.__S = TvkStorageSnapshot; return 1;";
  const text = execFileSync("git", ["show", `${variant}:src/storage-snapshot/storage_snapshot.js`], { encoding: "utf8" });
  return `
    const w = { indexedDB, localStorage, location, crypto, navigator, TextEncoder, Blob, File, FileReader,
      btoa: btoa.bind(window), atob: atob.bind(window) };
    new Function("window", ${JSON.stringify(text)})(w);
    window.__S = w.TvkStorageSnapshot;
    return 1;`;
}

// Where each case's data lives, for the floor steps.
const WHERE = { records: ["bench-records", "items"], blobs: ["bench-blobs", "files"] };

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
  floorCursor: (w) => `return await window.__floor.read(${w}, "cursor");`,
  floorBatches: (w) => `return await window.__floor.read(${w}, "batches");`,
  snapshot: () => `window.__snap = await window.__S.dump(); return {};`,
  floorDigest: () => `return await window.__floor.digest(window.__snap);`,
  floorWrite: (w, name) => `return await window.__floor.write(${w}, ${name === "blobs" ? "window.__snap" : "null"});`,
  dump: () => `
    const t0 = performance.now();
    window.__snap = await window.__S.dump();
    const ms = performance.now() - t0;
    const t1 = performance.now();
    const text = JSON.stringify(window.__snap);
    return { ms, stringifyMs: performance.now() - t1, chars: text.length, records: window.__S.summary(window.__snap).records };`,
  manifest: () => `
    const t0 = performance.now();
    await window.__S.manifest(window.__snap);
    return { ms: performance.now() - t0 };`,
  restore: () => `
    const t0 = performance.now();
    const r = await window.__S.restoreWithRollback(window.__snap, { pre: window.__snap });
    const ms = performance.now() - t0;
    window.__snap = null;
    return { ms, ok: r.ok, error: r.error || null, records: r.counts ? r.counts.records : null };`,
};

// The floors run in a web process of their own, so that what they leave in
// memory does not count against the script's figures.
const FLOOR_STEPS = ["floorCursor", "floorBatches", "snapshot", "floorDigest", "manifest", "floorWrite"];
const SCRIPT_STEPS = ["dump", "restore"];

// Runs `steps` in a fresh shell and home on freshly seeded data.
async function session(site, name, variant, steps) {
  const home = makeHome();
  home.env.TVK_TEST_SCRIPT = path.resolve("tests/e2e/standin/pages/site.js");
  const shell = launch(home, []);
  const rows = {};
  try {
    const t0 = Date.now();
    await site.waitFor((r) => r.at >= t0 && r.kind === "load" && r.top && r.href.startsWith(site.siteOrigin + "/"), 30000, "site page");
    const onSite = (href, poll) => poll.top && href.startsWith(site.siteOrigin + "/");
    await site.run(`setTimeout(() => { location.href = "/storage"; }, 50); return 1;`, { match: onSite });
    const onStorage = (href, poll) => poll.top && href.startsWith(site.siteOrigin + "/storage");
    const ready = await site.run(`${FLOOR}\n${scriptSetup(variant)}`, { match: onStorage });
    if (ready.error) throw new Error(`set-up failed: ${ready.error}`);
    const seeded = await site.run(SEED[name], { match: onStorage, ms: STEP_MS });
    if (seeded.error) throw new Error(`seeding failed: ${seeded.error}`);
    await sleep(1000);
    const web = webProcess(shell.pid);
    const where = JSON.stringify(WHERE[name]).slice(1, -1);
    for (const step of steps) {
      const before = status(web);
      const reset = resetPeak(web);
      const r = await site.run(STEPS[step](where, name), { match: onStorage, ms: STEP_MS });
      if (r.error) throw new Error(`${step} failed: ${r.error}`);
      const after = status(web);
      rows[step] = { ...r.result, rssBefore: before.rss, rssAfter: after.rss, peak: after.hwm, peakReset: reset };
    }
  } finally {
    await shell.stop();
    await home.cleanup();
  }
  return rows;
}

const attempt = (work) => work.catch((e) => e);
const mib = (kib) => (kib / 1024).toFixed(0);
const f0 = (ms) => `${ms.toFixed(0)} ms`;
const times = (a, b) => `${(a / b).toFixed(2)}×`;
const loadNow = () => os.loadavg().map((x) => x.toFixed(2)).join(" ");
const variants = ["current", ...(BASELINE ? [BASELINE] : [])];
const site = await startStandin({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
const cases = [];
const load = loadNow();
try {
  for (const name of ["records", "blobs"]) {
    const floor = await attempt(session(site, name, "current", FLOOR_STEPS));
    const runs = [];
    for (const variant of variants) runs.push({ variant, rows: await attempt(session(site, name, variant, SCRIPT_STEPS)) });
    cases.push({ name, floor, runs });
  }
} finally {
  await site.close();
}

function memory(r, chars) {
  return `web process RSS ${mib(r.rssBefore)} → ${mib(r.rssAfter)} MiB, peak ${mib(r.peak)} MiB` +
    ` = ${(r.peak * 1024 / chars).toFixed(1)} bytes per character of the snapshot${r.peakReset ? "" : " (lifetime peak: the kernel refused the reset)"}`;
}

console.log(`storage snapshot in the web view (binary ${shellBinary}; load average at the start ${load}, at the end ${loadNow()})`);
for (const { name, floor: f, runs } of cases) {
  console.log(name === "records" ? "(a) one store of 100,000 small records" : "(b) 100 blobs of 1 MiB in one database");
  if (f instanceof Error) { console.log(`  floor failed: ${f.message}`); continue; }
  const cur = f.floorCursor, bat = f.floorBatches, w = f.floorWrite;
  console.log(`  floor, read: cursor ${f0(cur.readMs)} + stringify ${f0(cur.stringifyMs)} = ${f0(cur.ms)}; ` +
    `getAllKeys + getAll ${f0(bat.readMs)} + stringify ${f0(bat.stringifyMs)} = ${f0(bat.ms)}` +
    `${name === "blobs" ? ` (base64 ${bat.builtinBase64 ? "built in" : "in script"})` : ""}`);
  console.log(`  floor, write: ${name === "blobs" ? `decode ${f0(w.decodeMs)} + ` : ""}clear() ${f0(w.clearMs)} + ${w.records} puts in one transaction ${f0(w.putMs)}; ` +
    `one SHA-256 of the snapshot text ${f0(f.floorDigest.ms)}, this tree's manifest of the snapshot ${f0(f.manifest.ms)}`);
  const readFloor = bat.ms;
  const writeFloor = w.decodeMs + w.putMs;
  for (const { variant, rows: r } of runs) {
    console.log(`  script: ${variant === "current" ? "this tree's" : `revision ${variant}`}`);
    if (r instanceof Error) { console.log(`    failed: ${r.message}`); continue; }
    const chars = r.dump.chars;
    console.log(`    dump                ${f0(r.dump.ms).padStart(9)}  ${times(r.dump.ms, readFloor)} the getAllKeys + getAll floor, ${times(r.dump.ms, cur.ms)} the cursor floor; ` +
      `then JSON.stringify ${f0(r.dump.stringifyMs)}, ${(chars / 1048576).toFixed(1)} Mi characters; ${memory(r.dump, chars)}`);
    console.log(`    restoreWithRollback ${f0(r.restore.ms).padStart(9)}  ${times(r.restore.ms, writeFloor)} the ${name === "blobs" ? "decode + puts" : "puts"} floor, ` +
      `${times(r.restore.ms, writeFloor + w.clearMs)} with clear(); ok ${r.restore.ok}${r.restore.error ? ` (${r.restore.error})` : ""}; ${memory(r.restore, chars)}`);
  }
}
