// A 150 MiB snapshot put by the page as its storage script puts one
// (BENCH_SNAPSHOT_BYTES for another size): through the web process's put
// where the build has one, else as the command channel's request body.
// Prints (the header check alone is bench/snapshot_header.cpp):
// - snapshot_put's round trip as the page sees it (the text's way in, header
//   check, durable backup write, reply) next to a plain write + fsync of the
//   same bytes to the same file system, in the same run;
// - the shell process's peak memory during the call (VmHWM, reset first),
//   and the largest peak of the web engine's processes (the page's side);
// - the longest lateness of a 10 ms main-loop timer (TVK_LOOP_PROBE).
// The job is the automatic pre-update backup of a fresh profile (about 20 s
// after the first page_ok); a bench driver catches its token in the page
// and sends its own 150 MiB body in place of the page's capture.
// Run through bench/run.sh snapshot_put [binary] (a development build; an
// optimised one for meaningful figures). BENCH_BEFORE_BINARY adds another
// build of the shell to the same run, alternating with this one. BENCH_RUNS
// sets the repetitions.
import fs from "node:fs";
import path from "node:path";

import { startStandin } from "../tests/e2e/standin/server.mjs";
import { median, mib, resetPeak, status } from "./peak.mjs";
import { lateSince, startSnapshotShell, stepsSince } from "./snapshot_shell.mjs";
import { catchStorageJobs } from "../tests/e2e/lib/storage_job_hook.mjs";
import { certDir, descendants, shellBinary, sleep, until } from "../tests/e2e/lib/harness.mjs";

const RUNS = Number(process.env.BENCH_RUNS || 3);
// The snapshot cap by default; BENCH_SNAPSHOT_BYTES sets another size.
const MAX = Number(process.env.BENCH_SNAPSHOT_BYTES || 157286400);
const BEFORE = process.env.BENCH_BEFORE_BINARY ? path.resolve(process.env.BENCH_BEFORE_BINARY) : null;

// The same body in the page and here: the header, then one long string of
// base64 letters from a fixed generator, exactly MAX bytes in all.
const MAKE_BODY = `(origin, total) => {
  const head = '{"format":"talvenko-storage-snapshot/1","origin":"' + origin + '","blob":"';
  const b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  let x = 11, chunk = "";
  for (let i = 0; i < 1 << 20; i++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; chunk += b64[(x >>> 16) & 63]; }
  const n = total - head.length - 2;
  return head + chunk.repeat(Math.floor(n / chunk.length)) + chunk.slice(0, n % chunk.length) + '"}';
}`;
const makeBody = (0, eval)(MAKE_BODY);

// Catches the storage job the shell hands to the page, instead of running it.
const HOOK = catchStorageJobs("__benchJob");


function plainWrite(dir, buf) {
  const file = path.join(dir, "plain-write.json");
  const t0 = process.hrtime.bigint();
  const fd = fs.openSync(file, "wx", 0o600);
  fs.writeSync(fd, buf);
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  const dfd = fs.openSync(dir, "r");
  fs.fsyncSync(dfd);
  fs.closeSync(dfd);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  fs.rmSync(file);
  return ms;
}

async function oneRun(site, binary, buf) {
  const { home, shell, run } = await startSnapshotShell(site, binary, HOOK);
  try {
    // Made flat, as the storage script's text (JSON.stringify's output) is:
    // the concatenation is a rope, which the engine would flatten in the timed call.
    await run(`window.__body = JSON.parse(JSON.stringify((${MAKE_BODY})(${JSON.stringify(site.siteOrigin)}, ${MAX})));
      return window.__body.length;`, 120000);
    const job = await until("the automatic backup job", () => run(`return window.__benchJob || null;`), 60000, 500);
    const backups = path.join(home.dirs.XDG_DATA_HOME, "com.talvenkoquiz.desktop", "backups");
    await sleep(1000);
    const before = status(shell.pid);
    const reset = resetPeak(shell.pid);
    const engine = descendants(shell.pid);
    for (const p of engine) resetPeak(p);
    const errFrom = shell.out.stderr.length;
    const { ms, way } = await run(`const t0 = performance.now();
      const nonce = ${JSON.stringify(job[1])};
      const way = typeof window.__tvkSnapshotPut === "function" ? "web process" : "command channel";
      if (way === "web process") await window.__tvkSnapshotPut(nonce, "target", window.__body);
      else await window.__PLATFORM__.core.invoke("snapshot_put", { nonce, role: "target", body: window.__body });
      return { ms: performance.now() - t0, way };`, 120000);
    const after = status(shell.pid);
    const enginePeak = Math.max(0, ...engine.map((p) => { try { return status(p).hwm; } catch { return 0; } }));
    const maxLate = lateSince(shell, errFrom);
    // The steps a development build stamps, from the first.
    const steps = stepsSince(shell, errFrom);
    const files = fs.readdirSync(backups).filter((n) => n.endsWith(".json"));
    const size = files.length === 1 ? fs.statSync(path.join(backups, files[0])).size : -1;
    const plain = plainWrite(home.root, buf);
    return { ms, way, plain, before, after, reset, enginePeak, maxLate, size, kind: job[0], steps };
  } finally {
    await shell.stop();
    await home.cleanup();
  }
}

async function main() {
  const site = await startStandin({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
  const buf = Buffer.from(makeBody(site.siteOrigin, MAX), "utf8");
  const subjects = BEFORE ? [["before", BEFORE], ["after", shellBinary]] : [["shell", shellBinary]];
  console.log(`body ${buf.length} bytes; ${RUNS} runs of ${subjects.map(([n, b]) => `${n} = ${b}`).join(", ")}; load ${fs.readFileSync("/proc/loadavg", "utf8").trim()}`);
  const results = Object.fromEntries(subjects.map(([n]) => [n, []]));
  try {
    for (let i = 0; i < RUNS; i++) {
      for (const [name, binary] of subjects) {
        const r = await oneRun(site, binary, buf);
        results[name].push(r);
        console.log(`${name} run ${i + 1}: snapshot_put ${r.ms.toFixed(0)} ms through the ${r.way}, plain write+fsync ${r.plain.toFixed(0)} ms (x${(r.ms / r.plain).toFixed(2)}); ` +
          `shell RSS ${mib(r.before.rss)} -> ${mib(r.after.rss)} MiB, peak ${mib(r.after.hwm)} MiB${r.reset ? "" : " (peak not reset)"} ` +
          `= ${(r.after.hwm * 1024 / MAX).toFixed(2)} x body, ${((r.after.hwm - r.before.rss) * 1024 / MAX).toFixed(2)} x body over the shell's size before; ` +
          `web engine peak ${mib(r.enginePeak)} MiB = ${(r.enginePeak * 1024 / MAX).toFixed(2)} x body; main loop late at most ${r.maxLate} ms; ` +
          `backup file ${r.size} bytes (${r.kind}); load ${fs.readFileSync("/proc/loadavg", "utf8").split(" ")[0]}` +
          (r.steps ? `; steps (ms): ${r.steps}` : ""));
      }
    }
  } finally {
    await site.close();
  }
  for (const [name] of subjects) {
    const rs = results[name];
    const m = (f) => median(rs.map(f));
    console.log(`${name} median: snapshot_put ${m((r) => r.ms).toFixed(0)} ms vs plain ${m((r) => r.plain).toFixed(0)} ms ` +
      `(x${m((r) => r.ms / r.plain).toFixed(2)}); peak ${(m((r) => r.after.hwm) * 1024 / MAX).toFixed(2)} x body ` +
      `(${(m((r) => r.after.hwm - r.before.rss) * 1024 / MAX).toFixed(2)} x over the size before); ` +
      `main loop late at most ${m((r) => r.maxLate)} ms`);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
