// The restore direction of a 150 MiB snapshot (BENCH_SNAPSHOT_BYTES for
// another size) with the real program. Prints, per run:
// - the choice of a backup in the restore menu until the page has the job
//   (the shell reads and checks the file in between), with the longest
//   lateness of a 10 ms main-loop timer (TVK_LOOP_PROBE) in that time;
// - snapshot_take as the page sees it (from the call until it holds the
//   text as a string, decoded from the bytes the way the storage script
//   does where the web process hands over bytes) next to one IndexedDB put of that string in the same
//   page, the engine's own write of the same data;
// - the shell's peak memory from the start of the restore to the end of the
//   take (VmHWM, reset first) over its size before, against the file's
//   size; the web engine's largest peak during the take, and the main
//   loop's longest lateness during the take.
// The page takes the text the way its storage script does: through the
// web process's take where the build has one, else the command channel.
// The restore itself is caught in the page (a bench driver) so that only
// the take is timed. BENCH_BEFORE_BINARY adds another build of the shell
// to the same run, alternating with this one. BENCH_RUNS sets the
// repetitions. Run through bench/run.sh snapshot_take [binary].
import fs from "node:fs";
import path from "node:path";

import { startStandin } from "../tests/e2e/standin/server.mjs";
import { median, mib, resetPeak, status } from "./peak.mjs";
import { lateSince, startSnapshotShell, stepsSince } from "./snapshot_shell.mjs";
import { catchStorageJobs } from "../tests/e2e/lib/storage_job_hook.mjs";
import { certDir, descendants, shellBinary, sleep, until, windowsOf, xdotool } from "../tests/e2e/lib/harness.mjs";
import { DesktopBus, clickMenuItem, findTrayItem, menuNodes, startWindowManager, trayMenu } from "../tests/e2e/lib/tray.mjs";

const RUNS = Number(process.env.BENCH_RUNS || 3);
const MAX = Number(process.env.BENCH_SNAPSHOT_BYTES || 157286400);
const BEFORE = process.env.BENCH_BEFORE_BINARY ? path.resolve(process.env.BENCH_BEFORE_BINARY) : null;

// A snapshot of exactly MAX bytes: the header, then one long string of
// base64 letters from a fixed generator, with some Japanese text and
// escapes in front so the text is not plain ASCII.
function makeSnapshot(origin, total) {
  const head = '{"format":"talvenko-storage-snapshot/1","origin":"' + origin + '","note":"ひらがな \\" \\\\ \\n","blob":"';
  const b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  let x = 11, chunk = "";
  for (let i = 0; i < 1 << 20; i++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; chunk += b64[(x >>> 16) & 63]; }
  const n = total - Buffer.byteLength(head) - 2;
  return Buffer.from(head + chunk.repeat(Math.floor(n / chunk.length)) + chunk.slice(0, n % chunk.length) + '"}', "utf8");
}

// Catches a restore the shell hands to the page instead of running it;
// backups run as they would.
const HOOK = catchStorageJobs("__benchJob", ["restore"]);

async function oneRun(site, binary, file) {
  // A bus and window manager of its own: a tray item of an earlier run may
  // still be registered with the last one's watcher.
  const bus = await DesktopBus.start({ watcher: true });
  const wm = await startWindowManager();
  try {
    return await runIn(site, bus, binary, file);
  } finally {
    await wm.stop();
    await bus.close();
  }
}

async function runIn(site, bus, binary, file) {
  // The backup is in the folder before the start, so the menu lists it.
  const name = "tvk-manual-20000101T000000000Z.json";
  let backups;
  const { home, shell, run } = await startSnapshotShell(site, binary, HOOK, (h) => {
    backups = path.join(h.dirs.XDG_DATA_HOME, "com.talvenkoquiz.desktop", "backups");
    fs.mkdirSync(backups, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(backups, name), file, { mode: 0o600 });
  });
  try {
    const item = await findTrayItem(bus);
    // The automatic backup of a fresh profile comes first; it is a backup and runs.
    await until("the pre-update backup", () => fs.readdirSync(backups).some((n) => n.startsWith("tvk-pre-update-")), 60000, 200);
    await until("the backup in the menu", async () => menuNodes((await trayMenu(bus, item)).items).some((n) => n.id === "restore:" + name), 30000, 200);
    await sleep(1000);
    await clickMenuItem(bus, item, "restore:" + name);
    const dialog = await until("the confirmation", async () => (await windowsOf(shell.pid, { visibleOnly: true, name: "^バックアップから戻す$" }))[0], 30000, 100);
    await xdotool("windowactivate", "--sync", dialog).catch(() => {});
    // The shell's peak from here to the end of the take: the file's text, read
    // at the start of the restore, and whatever the take adds to it.
    const base = status(shell.pid);
    const reset = resetPeak(shell.pid);
    const errAtStart = shell.out.stderr.length;
    const pressed = Date.now();
    await xdotool("key", "--clearmodifiers", "Return");
    const job = await until("the restore in the page", () => run(`return window.__benchJob || null;`), 60000, 50);
    const startMs = Date.now() - pressed;
    const startLate = lateSince(shell, errAtStart);
    const nonce = job[1];
    const pre = JSON.stringify({ format: "talvenko-storage-snapshot/1", origin: site.siteOrigin });
    await run(`return await window.__PLATFORM__.core.invoke("snapshot_put", { nonce: ${JSON.stringify(nonce)}, role: "pre", body: ${JSON.stringify(pre)} });`);
    await sleep(1000);

    const before = status(shell.pid);
    const engine = descendants(shell.pid);
    for (const p of engine) resetPeak(p);
    const errFrom = shell.out.stderr.length;
    const r = await run(`const t0 = performance.now();
      const way = typeof window.__tvkSnapshotTake === "function" ? "web process" : "command channel";
      let text, decodeMs = 0;
      if (way === "web process") {
        // Bytes to decode, or (a build that made the string itself) the text.
        const got = await window.__tvkSnapshotTake(${JSON.stringify(nonce)});
        const t1 = performance.now();
        text = typeof got === "string" ? got : new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(got);
        decodeMs = typeof got === "string" ? 0 : performance.now() - t1;
      } else {
        text = await window.__PLATFORM__.core.invoke("snapshot_take", { nonce: ${JSON.stringify(nonce)} });
      }
      const ms = performance.now() - t0;
      window.__taken = text;
      return { ms, decodeMs, way, length: typeof text === "string" ? text.length : -1 };`, 180000);
    const after = status(shell.pid);
    const enginePeak = Math.max(0, ...engine.map((p) => { try { return status(p).hwm; } catch { return 0; } }));
    const takeLate = lateSince(shell, errFrom);
    // The steps a development build stamps, from the view's first.
    const steps = stepsSince(shell, errFrom);
    // The engine's own write of the same string, in the same page.
    const floor = await run(`const db = await new Promise((res, rej) => {
        const q = indexedDB.open("bench-floor", 1);
        q.onupgradeneeded = () => q.result.createObjectStore("s");
        q.onsuccess = () => res(q.result);
        q.onerror = () => rej(q.error);
      });
      // The better of two puts: the first also pays for the store's start.
      let ms = Infinity;
      for (let i = 0; i < 2; i++) {
        const t0 = performance.now();
        await new Promise((res, rej) => {
          const t = db.transaction("s", "readwrite");
          t.objectStore("s").put(window.__taken, "k" + i);
          t.oncomplete = res;
          t.onerror = () => rej(t.error);
        });
        ms = Math.min(ms, performance.now() - t0);
      }
      db.close();
      window.__taken = null;
      return ms;`, 180000);
    return { ...r, floor, startMs, startLate, base, before, after, reset, enginePeak, takeLate, steps };
  } catch (e) {
    e.message += `\n--- shell stderr ---\n${shell.out.stderr.slice(-3000)}`;
    throw e;
  } finally {
    await shell.stop();
    await home.cleanup();
  }
}

async function main() {
  const site = await startStandin({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
  const file = makeSnapshot(site.siteOrigin, MAX);
  const subjects = BEFORE ? [["before", BEFORE], ["after", shellBinary]] : [["shell", shellBinary]];
  console.log(`snapshot ${file.length} bytes; ${RUNS} runs of ${subjects.map(([n, b]) => `${n} = ${b}`).join(", ")}; load ${fs.readFileSync("/proc/loadavg", "utf8").trim()}`);
  const results = Object.fromEntries(subjects.map(([n]) => [n, []]));
  try {
    for (let i = 0; i < RUNS; i++) {
      for (const [name, binary] of subjects) {
        const r = await oneRun(site, binary, file);
        results[name].push(r);
        console.log(`${name} run ${i + 1}: start of the restore ${r.startMs} ms (main loop late at most ${r.startLate} ms); ` +
          `snapshot_take ${r.ms.toFixed(0)} ms through the ${r.way}${r.decodeMs ? ` (UTF-8 decoding in the page ${r.decodeMs.toFixed(0)} ms of it)` : ""}, IndexedDB put of the text ${r.floor.toFixed(0)} ms (x${(r.ms / r.floor).toFixed(2)}); ` +
          `shell RSS ${mib(r.base.rss)} before the restore, ${mib(r.before.rss)} before the take, ${mib(r.after.rss)} after it, ` +
          `peak ${mib(r.after.hwm)} MiB${r.reset ? "" : " (peak not reset)"} = +${mib(r.after.hwm - r.base.rss)} MiB = ` +
          `${((r.after.hwm - r.base.rss) * 1024 / MAX).toFixed(2)} x file over the size before the restore; ` +
          `web engine peak ${mib(r.enginePeak)} MiB; main loop late at most ${r.takeLate} ms; text ${r.length} chars; ` +
          `load ${fs.readFileSync("/proc/loadavg", "utf8").split(" ")[0]}` + (r.steps ? `; steps (ms): ${r.steps}` : ""));
      }
    }
  } finally {
    await site.close();
  }
  for (const [name] of subjects) {
    const rs = results[name];
    const m = (f) => median(rs.map(f));
    console.log(`${name} median: snapshot_take ${m((r) => r.ms).toFixed(0)} ms vs IndexedDB put ${m((r) => r.floor).toFixed(0)} ms ` +
      `(x${m((r) => r.ms / r.floor).toFixed(2)}); shell peak +${mib(m((r) => r.after.hwm - r.base.rss))} MiB = ` +
      `${(m((r) => r.after.hwm - r.base.rss) * 1024 / MAX).toFixed(2)} x file over its size before the restore; main loop late at most ` +
      `${m((r) => r.takeLate)} ms in the take, ${m((r) => r.startLate)} ms while the restore started`);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
