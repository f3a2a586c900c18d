// Backups of the site's storage with the real program: the automatic
// pre-update backup of a fresh profile, the snapshot commands' refusals
// through the real page and command channel, and the Data menu's flows.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { promisify } from "node:util";

import { activeWindow, makeHome, repo, sleep, until, windowsOf, xdotool } from "./lib/harness.mjs";
import { isTop, since, useStandin, withShell } from "./lib/shell_fixture.mjs";
import { catchStorageJobs } from "./lib/storage_job_hook.mjs";
import { DesktopBus, clickMenuItem, findTrayItem, menuNodes, startAccessibilityBus, startWindowManager, trayMenu } from "./lib/tray.mjs";

const execFileP = promisify(execFile);
const site = useStandin();
const onSite = () => isTop(site.siteOrigin);
const invoked = (t0, cmd) => since(t0, (r) => r.kind === "invoke" && r.data?.cmd === cmd && r.top);

const backupsDir = (home) => path.join(home.dirs.XDG_DATA_HOME, "com.talvenkoquiz.desktop", "backups");
const backupFiles = (home) => {
  const dir = backupsDir(home);
  return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
};
const stampOf = (n) => n.slice(-24, -5);
const newestFirst = (names) => names.filter((n) => n.startsWith("tvk-")).sort((a, b) => stampOf(b).localeCompare(stampOf(a)) || b.localeCompare(a));
const modeOf = (p) => fs.statSync(p).mode & 0o7777;

async function inPage(code, match = onSite()) {
  const r = await site.run(code, { match, ms: 30000 });
  assert.equal(r.error, undefined, `page error: ${r.error}`);
  return r.result;
}

// The shell's visible window named by `name` (a regular expression) other
// than the main window.
async function dialogOf(pid, name, ms = 30000) {
  return until(`a dialog ${name}`, async () => {
    const ids = await windowsOf(pid, { visibleOnly: true, name });
    return ids.length ? ids[ids.length - 1] : null;
  }, ms);
}

// Brings the dialog forward and presses `key` in it; waits until it has gone.
async function answer(pid, name, key) {
  const id = await dialogOf(pid, name);
  await xdotool("windowactivate", "--sync", id).catch(() => {});
  await xdotool("key", "--clearmodifiers", key);
  await until(`${name} to close`, async () => !(await windowsOf(pid, { visibleOnly: true, name })).includes(id), 10000);
}

// Types `file` into the file chooser titled `title` (after `select`, to
// replace the proposed name) and accepts it; waits until the chooser has gone.
async function choose(pid, title, file, select = null) {
  const name = `^${title}$`;
  const id = await dialogOf(pid, name);
  await xdotool("windowactivate", "--sync", id).catch(() => {});
  // The open dialog starts on its recent files, where typing searches: ask
  // for the location entry first.
  for (const key of select ? [select] : ["ctrl+l", "ctrl+a"]) {
    await xdotool("key", "--clearmodifiers", key);
    await sleep(200);
  }
  await xdotool("type", "--delay", "5", file);
  await sleep(500);
  // Another Return only for one the entry's completion took, and only while
  // the chooser still has the focus: once it has gone, a Return answers the
  // dialog that comes next.
  for (let i = 0; i < 5; i++) {
    if (i > 0 && (await activeWindow()) !== id) break;
    await xdotool("key", "Return");
    const gone = await until("the chooser to go", async () => !(await windowsOf(pid, { visibleOnly: true, name })).includes(id), 2000)
      .then(() => true, () => false);
    if (gone) break;
  }
}

// In the page: a promise's outcome as ["ok", value] or ["err", text].
const OUTCOME = `(e) => ["err", typeof e === "string" ? e : String(e && e.message || e)]`;
const outcomeOf = (promise) => `return (${promise}).then((v) => ["ok", v], ${OUTCOME});`;

// Calls a shell command from the page.
const callShell = (cmd, args) =>
  inPage(outcomeOf(`window.__PLATFORM__.core.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`));

// A value of several MiB in an IndexedDB database of the page: Japanese
// text, quotes, line ends, backslashes, NULs and characters outside the BMP,
// so the text's way to the page meets every kind of UTF-8 and JSON escape.
const BIG_CHARS = 4 << 20;
const DIGEST = `async (s) => [...new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(s)))]
  .map((b) => b.toString(16).padStart(2, "0")).join("")`;
const idb = `const open = () => new Promise((res, rej) => {
    const r = indexedDB.open("e2e-big", 1);
    r.onupgradeneeded = () => r.result.createObjectStore("s");
    r.onsuccess = () => res(r.result);
    r.onerror = () => rej(r.error);
  });
  const txn = (db, mode, f) => new Promise((res, rej) => {
    const t = db.transaction("s", mode);
    const r = f(t.objectStore("s"));
    t.oncomplete = () => res(r.result);
    t.onerror = () => rej(t.error);
  });
  const digest = ${DIGEST};`;
const putBig = (value) => inPage(`${idb}
  let v = ${JSON.stringify(value)};
  if (v === null) {
    const parts = ["ひらがなカタカナ漢字", "\\"q\\"", "\\n", "\\u{1F600}", "\\\\", "\\u0000", "abc"];
    v = "";
    for (let i = 0; v.length < ${BIG_CHARS}; i++) v += parts[i % parts.length] + i;
  }
  const db = await open();
  await txn(db, "readwrite", (st) => st.put(v, "k"));
  db.close();
  return [v.length, await digest(v)];`);
const bigNow = () => inPage(`${idb}
  const db = await open();
  const v = await txn(db, "readonly", (st) => st.get("k"));
  db.close();
  return typeof v === "string" ? [v.length, await digest(v)] : null;`);

describe("backups", () => {
  test("a fresh profile gets its pre-update backup 20 s after the first page_ok; stray snapshot commands are refused", async () => {
    const t0 = Date.now();
    await withShell([], async (shell, home) => {
      const ok = await site.waitFor(invoked(t0, "page_ok"), 30000, "first page_ok");
      await inPage(`localStorage.setItem("tvk-e2e-marker", "before-update"); return 1;`);
      // A long value, not ASCII, with quotes and line ends: the shell reads a
      // body this long into a buffer sized from the relay's note of its
      // length, and keeps the parsed body in that buffer.
      const LONG = `"ひらがな\\"\\n".repeat(100000)`;
      await inPage(`localStorage.setItem("tvk-e2e-long", ${LONG}); return 1;`);

      // Refusals while the automatic check is still waiting.
      const refusals = [
        ["snapshot_put", { nonce: "0".repeat(32), role: "target", body: "{}" }, "この作業は受け付けていません"],
        ["snapshot_take", { nonce: "f".repeat(32) }, "この作業は受け付けていません"],
        ["snapshot_done", { nonce: "0".repeat(32), result: { ok: false, rolledBack: true, error: "QUOTA" } }, "この作業は受け付けていません"],
        ["snapshot_done", { nonce: "0".repeat(32), result: { ok: true } },
          "invalid args `result` for command `snapshot_done`: missing field `rolledBack`"],
        ["snapshot_put", { nonce: "0".repeat(32), role: "target" },
          "invalid args `body` for command `snapshot_put`: command snapshot_put missing required key body"],
      ];
      for (const [cmd, args, text] of refusals) assert.deepEqual(await callShell(cmd, args), ["err", text], cmd);
      assert.deepEqual(backupFiles(home), []);

      const name = await until("the pre-update backup", () => backupFiles(home).find((n) => /^tvk-pre-update-\d{8}T\d{9}Z\.json$/.test(n)), 60000, 200);
      const appeared = Date.now();
      assert.ok(appeared - ok.at >= 19500, `appeared ${appeared - ok.at} ms after page_ok`);
      assert.deepEqual(backupFiles(home), [name], "only the final file, no temporary one");
      const file = path.join(backupsDir(home), name);
      assert.equal(modeOf(backupsDir(home)), 0o700);
      assert.equal(modeOf(file), 0o600);

      // The file is what the page's own reader accepts, with the data of then.
      const text = fs.readFileSync(file, "utf8");
      const seen = await inPage(`const s = TvkStorageSnapshot.parse(${JSON.stringify(text)});
        return [s.format, s.origin, s.localStorage["tvk-e2e-marker"], s.localStorage["tvk-e2e-long"] === ${LONG}];`);
      assert.deepEqual(seen, ["talvenko-storage-snapshot/1", site.siteOrigin, "before-update", true]);

      // The version is recorded, so the next checks make no second one.
      const settings = path.join(home.configDir, "settings.json");
      await until("the recorded version", () => fs.existsSync(settings) && JSON.parse(fs.readFileSync(settings, "utf8")).last_shell_version === "0.2.1");
      assert.equal(shell.out.stderr.includes("[tvk] バックアップを保存できませんでした"), false);
    });
  });

  test("restoring the oldest of five pre-restore copies keeps that copy, whether the restore works or is refused", async () => {
    const bus = await DesktopBus.start({ watcher: true });
    const wm = await startWindowManager();
    try {
      const t0 = Date.now();
      await withShell([], async (shell, home) => {
        const item = await findTrayItem(bus);
        await site.waitFor(invoked(t0, "page_ok"), 30000, "first page_ok");
        const big = await putBig(null);
        const update = await until("the pre-update backup", () => backupFiles(home).find((n) => n.startsWith("tvk-pre-update-")), 60000, 200);
        // The page's own snapshot (no marker yet), as five old pre-restore copies.
        const text = fs.readFileSync(path.join(backupsDir(home), update), "utf8");
        assert.ok(Buffer.byteLength(text) > 4 << 20, `a snapshot of ${Buffer.byteLength(text)} bytes`);
        const copies = [1, 2, 3, 4, 5].map((d) => `tvk-pre-restore-2026010${d}T000000000Z.json`);
        for (const n of copies) fs.writeFileSync(path.join(backupsDir(home), n), text, { mode: 0o600 });
        const oldest = copies[0];
        const inMenu = async () => menuNodes((await trayMenu(bus, item)).items).some((n) => n.id === "restore:" + oldest);
        // A manual backup refills the menu with them.
        await clickMenuItem(bus, item, "data-backup");
        await answer(shell.pid, "^バックアップ$", "Return");
        await until("the copies in the menu", inMenu);

        await inPage(`localStorage.setItem("tvk-e2e-marker", "v1"); return 1;`);
        await putBig("small");
        const t1 = Date.now();
        await clickMenuItem(bus, item, "restore:" + oldest);
        await answer(shell.pid, "^バックアップから戻す$", "Return");
        await site.waitFor(since(t1, (r) => r.kind === "load" && r.top), 30000, "the reload after the restore");
        await answer(shell.pid, "^バックアップから戻す$", "Return");
        assert.equal(await inPage(`return localStorage.getItem("tvk-e2e-marker");`), null, "restored");
        assert.deepEqual(await bigNow(), big, "the large value came back unchanged");
        // The texts came through the web process, not as a command's body or answer.
        assert.deepEqual(site.reports.filter((r) => r.at >= t1 && r.kind === "invoke").map((r) => r.data.cmd).filter((c) => c.startsWith("snapshot_")),
          ["snapshot_done"]);
        assert.equal(backupFiles(home).filter((n) => n.startsWith("tvk-pre-restore-")).length, 6);
        assert.ok(fs.existsSync(path.join(backupsDir(home), oldest)), "the copy restored from is still there");
        assert.ok(await inMenu(), "and still in the menu");

        // The same copy, now of another origin: the page refuses it after its pre copy.
        fs.writeFileSync(path.join(backupsDir(home), oldest), text.replace(JSON.stringify(site.siteOrigin), JSON.stringify(site.otherOrigin)));
        await clickMenuItem(bus, item, "restore:" + oldest);
        await answer(shell.pid, "^バックアップから戻す$", "Return");
        await until("a second pre copy", () => backupFiles(home).filter((n) => n.startsWith("tvk-pre-restore-") && !copies.includes(n)).length === 2, 30000);
        await answer(shell.pid, "^バックアップから戻す$", "Return");
        assert.ok(fs.existsSync(path.join(backupsDir(home), oldest)), "the refused copy is still there");
        await until("the refused copy still in the menu", inMenu);
      });
    } finally {
      await wm.stop();
      await bus.close();
    }
  });

  test("a restore's texts come from and go to the site's top document only, whole at each take; never from or to a frame", async () => {
    const bus = await DesktopBus.start({ watcher: true });
    const wm = await startWindowManager();
    // A restore the shell hands to the page is caught here instead of run.
    const CATCH = catchStorageJobs("__e2eJob", ["restore"]);
    // The text's UTF-8 bytes, decoded as the storage script does.
    const takeIn = (nonce, match) => inPage(`
      return window.__tvkSnapshotTake(${JSON.stringify(nonce)}).then(async (b) => {
          if (!(b instanceof Uint8Array)) return ["ok", typeof b];
          const v = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(b);
          return ["ok", [v.length, await (${DIGEST})(v)]];
        },
        ${OUTCOME});`, match);
    // A text handed to the shell through the web process, as the storage script does.
    const putIn = (nonce, role, body, match) =>
      inPage(outcomeOf(`window.__tvkSnapshotPut(${JSON.stringify(nonce)}, ${JSON.stringify(role)}, ${JSON.stringify(body)})`), match);
    const sha = (text) => crypto.createHash("sha256").update(text, "utf8").digest("hex");
    try {
      const t0 = Date.now();
      await withShell([], async (shell, home) => {
        const item = await findTrayItem(bus);
        await site.waitFor(invoked(t0, "page_ok"), 30000, "first page_ok");
        await putBig(null);
        const update = await until("the pre-update backup", () => backupFiles(home).find((n) => n.startsWith("tvk-pre-update-")), 60000, 200);
        const text = fs.readFileSync(path.join(backupsDir(home), update), "utf8");
        await until("the backup in the menu", async () => menuNodes((await trayMenu(bus, item)).items).some((n) => n.id === "restore:" + update));
        await clickMenuItem(bus, item, "restore:" + update);
        await answer(shell.pid, "^バックアップから戻す$", "Return");
        const nonce = await until("the caught restore", () => inPage(`return window.__e2eJob ? window.__e2eJob[1] : null;`), 30000, 200);

        // Nothing before the pre copy is on disk.
        assert.deepEqual(await takeIn(nonce), ["err", "戻す前の控えがありません"]);

        // A site page with a foreign frame and a frame of the site itself.
        const t1 = Date.now();
        await inPage(`setTimeout(() => { location.href = "/framehost"; }, 20); return 1;`);
        await site.waitFor(since(t1, (r) => r.kind === "load" && r.top && r.href.startsWith(site.siteOrigin + "/framehost")), 15000, "the frame host");
        const foreign = (href, poll) => !poll.top && href.startsWith(site.otherOrigin + "/frame");
        const own = (href, poll) => !poll.top && href.startsWith(site.siteOrigin + "/frame");
        const pre = () => backupFiles(home).filter((n) => n.startsWith("tvk-pre-restore-"));
        // The pre copy: refused from either frame, for a body that is no
        // string and for another nonce; written from the top document.
        for (const [what, match] of [["a foreign frame", foreign], ["a frame of the site", own]]) {
          const r = await putIn(nonce, "pre", text, match);
          assert.equal(r[0], "err", `${what}: ${JSON.stringify(r)}`);
          assert.match(r[1], /not allowed|この画面では使えません/, what);
        }
        assert.deepEqual(await putIn(nonce, "pre", 42),
          ["err", "invalid args `body` for command `snapshot_put`: expected a string"]);
        assert.deepEqual(await putIn("0".repeat(32), "pre", text), ["err", "この作業は受け付けていません"]);
        assert.deepEqual(pre(), []);
        assert.deepEqual(await putIn(nonce, "pre", text), ["ok", null]);
        const copies = pre();
        assert.equal(copies.length, 1);
        assert.equal(sha(fs.readFileSync(path.join(backupsDir(home), copies[0]), "utf8")), sha(text), "the pre copy as sent");

        for (const [what, match] of [["a foreign frame", foreign], ["a frame of the site", own]]) {
          const r = await takeIn(nonce, match);
          assert.equal(r[0], "err", `${what}: ${JSON.stringify(r)}`);
          assert.match(r[1], /not allowed|この画面では使えません/, what);
        }
        // The top document gets the whole text, at each take; a wrong nonce nothing.
        const whole = ["ok", [text.length, sha(text)]];
        assert.deepEqual(await takeIn(nonce), whole, "first take");
        assert.deepEqual(await takeIn(nonce), whole, "second take");
        assert.deepEqual(await takeIn("0".repeat(32)), ["err", "この作業は受け付けていません"]);
        // No script can put a take or put of its own in place of the shell's.
        for (const name of ["__tvkSnapshotTake", "__tvkSnapshotPut"])
          assert.deepEqual(await inPage(`try { window.${name} = () => 1; } catch (e) {}
            const d = Object.getOwnPropertyDescriptor(window, "${name}");
            return [d.writable, d.configurable, typeof window.${name}];`), [false, false, "function"], name);
      }, { driverPrefix: CATCH });
    } finally {
      await wm.stop();
      await bus.close();
    }
  });

  test("backup, restore (also one of another origin), export and import through the tray's Data menu", async () => {
    const bus = await DesktopBus.start({ watcher: true });
    const wm = await startWindowManager();
    const exportHome = makeHome();
    const exported = path.join(exportHome.root, "exported.json");
    let a11y = null;
    try {
      const t0 = Date.now();
      const marker = (v) => inPage(`localStorage.setItem("tvk-e2e-marker", ${JSON.stringify(v)}); return 1;`);
      const markerNow = () => inPage(`return localStorage.getItem("tvk-e2e-marker");`);
      // A Japanese desktop with a documents folder, its windows read through AT-SPI.
      const home = makeHome();
      const documents = path.join(home.dirs.HOME, "書類");
      fs.mkdirSync(documents);
      fs.writeFileSync(path.join(home.dirs.XDG_CONFIG_HOME, "user-dirs.dirs"), 'XDG_DOCUMENTS_DIR="$HOME/書類"\n');
      a11y = await startAccessibilityBus(home.root);
      delete home.env.NO_AT_BRIDGE;
      Object.assign(home.env, a11y.env, { LANGUAGE: "ja" });
      await withShell([], async (shell) => {
        const item = await findTrayItem(bus);
        await site.waitFor(invoked(t0, "page_ok"), 30000, "first page_ok");
        // Let the automatic pre-update backup pass first, so it is not the job the menu meets.
        await until("the pre-update backup", () => backupFiles(home).some((n) => n.startsWith("tvk-pre-update-")), 60000, 200);
        await marker("v1");

        // Backup now: a manual file, and the dialog that says so. Early in a
        // minute, so that the second one below falls in the same minute.
        await until("early in a minute", () => new Date().getSeconds() < 40, 30000, 200);
        await clickMenuItem(bus, item, "data-backup");
        const manual = await until("the manual backup", () => backupFiles(home).find((n) => n.startsWith("tvk-manual-")), 30000);
        await answer(shell.pid, "^バックアップ$", "Return");
        const text = fs.readFileSync(path.join(backupsDir(home), manual), "utf8");
        assert.equal(modeOf(path.join(backupsDir(home), manual)), 0o600);
        assert.equal(await inPage(`return TvkStorageSnapshot.parse(${JSON.stringify(text)}).localStorage["tvk-e2e-marker"];`), "v1");

        // The restore submenu lists the backups, newest first, with their labels.
        const restoreItems = menuNodes((await trayMenu(bus, item)).items).filter((n) => n.id?.startsWith("restore:"));
        assert.deepEqual(restoreItems.map((n) => n.id.slice("restore:".length)), newestFirst(backupFiles(home)));
        const labelOf = (name, seconds) => {
          const m = /^tvk-manual-(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})\d{3}Z\.json$/.exec(name);
          const when = new Date(Date.UTC(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
          const two = (n) => String(n).padStart(2, "0");
          const kb = Math.ceil(fs.statSync(path.join(backupsDir(home), name)).size / 1024);
          return `${two(when.getMonth() + 1)}/${two(when.getDate())} ${two(when.getHours())}:${two(when.getMinutes())}` +
            `${seconds ? ":" + two(when.getSeconds()) : ""}（手動・${kb}KB）`;
        };
        const labelIn = async (name) => menuNodes((await trayMenu(bus, item)).items).find((n) => n.id === "restore:" + name)?.label;
        assert.equal(await labelIn(manual), labelOf(manual, false));

        // A second one in the same minute: the two items show their seconds.
        await clickMenuItem(bus, item, "data-backup");
        const twin = await until("the second manual backup", () => backupFiles(home).find((n) => n.startsWith("tvk-manual-") && n !== manual), 30000);
        await answer(shell.pid, "^バックアップ$", "Return");
        assert.equal(labelOf(twin, false), labelOf(manual, false), "the two backups fell in different minutes");
        await until("the seconds in both labels", async () => (await labelIn(twin)) === labelOf(twin, true) && (await labelIn(manual)) === labelOf(manual, true));

        // A foreign copy, named as the oldest manual backup.
        const foreign = "tvk-manual-20000101T000000000Z.json";
        fs.writeFileSync(path.join(backupsDir(home), foreign), text.replace(JSON.stringify(site.siteOrigin), JSON.stringify(site.otherOrigin)), { mode: 0o600 });

        // Restore the manual backup after a change: pre copy first, old data back, page reloaded.
        await marker("v2");
        const t1 = Date.now();
        await clickMenuItem(bus, item, "restore:" + manual);
        await answer(shell.pid, "^バックアップから戻す$", "Return");
        await site.waitFor(since(t1, (r) => r.kind === "load" && r.top), 30000, "the reload after the restore");
        await answer(shell.pid, "^バックアップから戻す$", "Return");
        const pre = backupFiles(home).filter((n) => n.startsWith("tvk-pre-restore-"));
        assert.equal(pre.length, 1);
        assert.equal(await inPage(`return TvkStorageSnapshot.parse(${JSON.stringify(fs.readFileSync(path.join(backupsDir(home), pre[0]), "utf8"))}).localStorage["tvk-e2e-marker"];`), "v2");
        assert.equal(await markerNow(), "v1");

        // The foreign backup is refused by the page; nothing changes, its pre copy is kept.
        await marker("v3");
        await until("the foreign item", async () => menuNodes((await trayMenu(bus, item)).items).some((n) => n.id === "restore:" + foreign));
        await clickMenuItem(bus, item, "restore:" + foreign);
        await answer(shell.pid, "^バックアップから戻す$", "Return");
        await until("a second pre copy", () => backupFiles(home).filter((n) => n.startsWith("tvk-pre-restore-")).length === 2, 30000);
        await answer(shell.pid, "^バックアップから戻す$", "Return");
        assert.equal(await markerNow(), "v3");

        // Export: the chooser has its title and GTK's Japanese buttons, and
        // starts in the documents folder, where a bare name lands.
        await clickMenuItem(bus, item, "data-export");
        await dialogOf(shell.pid, "^バックアップを書き出す$");
        const buttons = await until("the chooser's buttons", async () => {
          const { stdout } = await execFileP("/usr/bin/python3", [path.join(repo, "tests/e2e/tools/atspi_menu.py"), "com.talvenkoquiz.desktop",
            "labels", "バックアップを書き出す", "push button"], { env: { ...process.env, ...a11y.env } });
          const names = JSON.parse(stdout);
          return names.some((n) => n.startsWith("保存")) ? names : null;
        });
        assert.ok(buttons.some((n) => n.startsWith("キャンセル")), JSON.stringify(buttons));
        await choose(shell.pid, "バックアップを書き出す", "exported.json", "ctrl+a");
        await until("the exported file", () => fs.existsSync(path.join(documents, "exported.json")), 30000);
        await answer(shell.pid, "^バックアップを書き出す$", "Return");
        fs.copyFileSync(path.join(documents, "exported.json"), exported);
        assert.equal(JSON.parse(fs.readFileSync(exported, "utf8")).localStorage["tvk-e2e-marker"], "v3");
      }, { home });

      // Import into a fresh profile.
      const t2 = Date.now();
      await withShell([], async (shell, home) => {
        const e = await bus.waitEvent((x) => x.event === "registered" && x.at >= t2, 30000, "the second shell's tray item");
        const item = { service: e.service, path: e.path };
        await site.waitFor(invoked(t2, "page_ok"), 30000, "page_ok of the fresh profile");
        await until("its pre-update backup", () => backupFiles(home).some((n) => n.startsWith("tvk-pre-update-")), 60000, 200);
        assert.equal(await markerNow(), null);
        await clickMenuItem(bus, item, "data-import");
        await choose(shell.pid, "バックアップを読み込む", exported);
        const t3 = Date.now();
        await answer(shell.pid, "^書き出したデータを読み込む$", "Return");
        await site.waitFor(since(t3, (r) => r.kind === "load" && r.top), 30000, "the reload after the import");
        await answer(shell.pid, "^移行$", "Return");
        assert.ok(backupFiles(home).some((n) => n.startsWith("tvk-pre-import-")));
        assert.equal(await markerNow(), "v3");
      }, { home: exportHome, keepHome: true });
    } finally {
      await exportHome.cleanup();
      if (a11y) await a11y.stop();
      await wm.stop();
      await bus.close();
    }
  });

  test("while a backup runs the window is busy and the Data menu cannot start another", async () => {
    const bus = await DesktopBus.start({ watcher: true });
    const wm = await startWindowManager();
    const cursor = async () => (await execFileP(process.env.TVK_XCURSOR || path.join(repo, "build/test/tests/e2e/xcursor"))).stdout.trim();
    const jobItems = async (item) => menuNodes((await trayMenu(bus, item)).items)
      .filter((n) => /^(data-backup|data-export|data-import)$/.test(n.id) || n.id?.startsWith("restore:"))
      .map((n) => [n.id, n.enabled]);
    try {
      const t0 = Date.now();
      await withShell([], async (shell, home) => {
        const item = await findTrayItem(bus);
        await site.waitFor(invoked(t0, "page_ok"), 30000, "first page_ok");
        await until("the pre-update backup", () => backupFiles(home).some((n) => n.startsWith("tvk-pre-update-")), 60000, 200);
        await until("the pre-update backup in the menu", async () => (await jobItems(item)).some(([id]) => id.startsWith("restore:")));
        const win = (await windowsOf(shell.pid, { visibleOnly: true, name: "^タルベンコ問題集$" }))[0];
        // Over the menu bar's empty end, where the window's own pointer shows.
        await xdotool("mousemove", "--window", win, "700", "10");
        const idle = await cursor();
        // A database the page holds open while an upgrade of it waits: the
        // backup's read of it queues behind the upgrade until the page lets go.
        await inPage(`await new Promise((ok, bad) => { const r = indexedDB.open("tvk-hold", 1);
            r.onupgradeneeded = () => r.result.createObjectStore("s"); r.onsuccess = () => { window.__hold = r.result; ok(); }; r.onerror = bad; });
          window.__upgrade = indexedDB.open("tvk-hold", 2);
          window.__upgrade.onupgradeneeded = () => {};
          window.__upgrade.onsuccess = () => window.__upgrade.result.close();
          return 1;`);
        await clickMenuItem(bus, item, "data-backup");
        const busy = await until("the busy menu", async () => { const i = await jobItems(item); return i.every(([, on]) => !on) && i; });
        assert.ok(busy.length >= 4, JSON.stringify(busy));
        assert.notEqual(await until("the busy pointer", async () => { const c = await cursor(); return c !== idle && c; }), idle);

        await inPage(`window.__hold.close(); return 1;`);
        await until("the manual backup", () => backupFiles(home).find((n) => n.startsWith("tvk-manual-")), 30000);
        await answer(shell.pid, "^バックアップ$", "Return");
        assert.ok((await jobItems(item)).every(([, on]) => on));
        await xdotool("mousemove", "--window", win, "700", "10");
        assert.equal(await cursor(), idle);
      });
    } finally {
      await wm.stop();
      await bus.close();
    }
  });
});
