// The bridge and the storage snapshot script in the real web view: where the
// page objects exist, which documents report to the shell, and a snapshot of
// real IndexedDB data written back unchanged and kept across a restart.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { promisify } from "node:util";

import { makeHome, repo, sleep, until, windowsOf } from "./lib/harness.mjs";
import { isTop, onClick, since, useStandin, withShell } from "./lib/shell_fixture.mjs";

const execFileP = promisify(execFile);
const site = useStandin();

const loadOf = (t0, test) => since(t0, (r) => r.kind === "load" && test(r));
const topAt = (origin, p) => (r) => r.top && r.href.startsWith(origin + p);
const invoked = (t0, cmd, test) => since(t0, (r) => r.kind === "invoke" && r.data?.cmd === cmd && test(r));

// Navigates the main window from the site page `from` and waits for the new
// top document's load report.
async function go(from, to, test) {
  const t0 = Date.now();
  await site.run(`setTimeout(() => { location.href = ${JSON.stringify(to)}; }, 50); return 1;`, { match: from });
  return site.waitFor(loadOf(t0, test), 20000, `load of ${to}`);
}

// What a document's load report says it sees of the shell's page objects.
const seen = (r) => [r.data.tvkDesktop, r.data.tvkSnapshot, r.data.storageJob];
const INSTALLED = ["object", "object", "function"];
const ABSENT = ["undefined", "undefined", "undefined"];

async function inPage(code, match, ms = 60000) {
  const r = await site.run(code, { match, ms });
  assert.equal(r.error, undefined, `page error: ${r.error}`);
  return r.result;
}

describe("page objects of the main window", () => {
  test("only the site's top documents get TvkDesktop and TvkStorageSnapshot", async () => {
    const t0 = Date.now();
    await withShell([], async (shell) => {
      const top = await site.waitFor(loadOf(t0, topAt(site.siteOrigin, "/")), 30000, "site page load");
      assert.deepEqual(seen(top), INSTALLED);
      assert.equal(typeof top.data.platformName, "string");

      const t1 = Date.now();
      const host = await go(isTop(site.siteOrigin), "/framehost", topAt(site.siteOrigin, "/framehost"));
      assert.deepEqual(seen(host), INSTALLED);
      const frames = [
        ["cross-origin frame", (r) => !r.top && r.href.startsWith(site.otherOrigin + "/frame")],
        ["same-origin frame", (r) => !r.top && r.href.startsWith(site.siteOrigin + "/frame")],
      ];
      for (const [what, test] of frames) {
        const r = await site.waitFor(loadOf(t1, test), 20000, what);
        assert.deepEqual(seen(r), ABSENT, what);
      }

      // Previews: about:blank shares the site's origin through its opener,
      // a blob document has it too; neither is the main window's top frame.
      // A data image's document has an opaque origin: the opener cannot look
      // in once it has loaded.
      const png = fs.readFileSync(path.join(repo, "icons/32x32.png")).toString("base64");
      const previews = [
        ["about:blank", `"about:blank"`, (r) => r.href === "about:blank"],
        ["data", `"data:image/png;base64,${png}"`, null],
        ["blob", `URL.createObjectURL(new Blob(["<title>b</title><p>blob</p>"], { type: "text/html" }))`,
          (r) => r.href.startsWith("blob:" + site.siteOrigin + "/")],
      ];
      const onHost = isTop(site.siteOrigin, "/framehost");
      for (const [what, url, test] of previews) {
        const t2 = Date.now();
        await onClick(site, shell.pid, onHost, `() => { window.__preview = window.open(${url}); }`);
        if (test) {
          const r = await site.waitFor(loadOf(t2, test), 20000, `${what} preview load`);
          assert.deepEqual(seen(r), ABSENT, what);
          assert.equal(r.top, true, what);
        }
        // Seen from the opener as well, once the preview's scripts have run.
        const view = await inPage(
          `const w = window.__preview; if (!w) return "not opened";
           await new Promise(r => setTimeout(r, 1000));
           for (let i = 0; i < 50; i++) {
             let href; try { href = w.location.href; } catch (e) { return "cross-origin"; }
             if (${JSON.stringify(what)} !== "data") return [href.split(":")[0], typeof w.TvkDesktop, typeof w.TvkStorageSnapshot, typeof w.__tvkStorageJob];
             await new Promise(r => setTimeout(r, 200));
           }
           return "still about:blank";`,
          onHost);
        assert.deepEqual(view, what === "data" ? "cross-origin" : [what === "blob" ? "blob" : "about", ...ABSENT], what);
        // Closed, so the next click reaches the main window.
        // A preview without an image shows only once it has waited for one:
        // each is closed as it shows, until none is left, shown or not.
        await until("previews closed", async () => {
          for (const w of await windowsOf(shell.pid, { name: "^画像のプレビュー$", visibleOnly: true })) {
            await execFileP(process.env.TVK_XCLOSE, [w]).catch(() => {});
          }
          return (await windowsOf(shell.pid, { name: "^画像のプレビュー$" })).length === 0;
        });
      }

      const offline = `tvk-app://localhost/offline.html?to=${encodeURIComponent(site.siteOrigin + "/second")}`;
      const off = await go(isTop(site.siteOrigin, "/framehost"), offline, (r) => r.top && r.href.startsWith("tvk-app://localhost/offline.html"));
      assert.deepEqual(seen(off), ABSENT);
      assert.equal(off.data.hasPlatform, true);

      // None of these documents sent a command of the bridge on its own.
      await sleep(1000);
      const strays = site.reports.filter((r) => r.at >= t1 && r.kind === "invoke" &&
        !(r.top && r.href.startsWith(site.siteOrigin + "/")));
      assert.deepEqual(strays.map((r) => [r.href, r.data.cmd]), []);
    });
  });

  test("page_ok goes out only with a manifest link; the status report from both", async () => {
    const t0 = Date.now();
    await withShell([], async () => {
      const cases = [
        ["/", true],
        ["/nomanifest", false],
        ["/second", true],
      ];
      let from = null;
      for (const [p, manifest] of cases) {
        const t = Date.now();
        if (from) await go(from, p, topAt(site.siteOrigin, p));
        else await site.waitFor(loadOf(t0, topAt(site.siteOrigin, p)), 30000, "site page load");
        const here = (r) => r.top && new URL(r.href).pathname === p;
        await site.waitFor(invoked(from ? t : t0, "set_status", here), 20000, `set_status from ${p}`);
        // page_ok is asked for before the status, so it has been sent by now
        // if it was going to be; allow for reports overtaking each other.
        await sleep(1000);
        const oks = site.reports.filter(invoked(from ? t : t0, "page_ok", here));
        assert.equal(oks.length, manifest ? 1 : 0, `page_ok from ${p}`);
        from = isTop(site.siteOrigin, p);
      }
    });
  });
});

// The site's storage as the page reads it: everything except what a restore
// leaves alone on purpose (the excluded database, the login key, databases
// the snapshot lacks).
const COMPARABLE = `(s) => {
  const c = { databases: { ...s.databases }, localStorage: { ...s.localStorage } };
  for (const n of ["talvenko-paid-v1", "later-db"]) delete c.databases[n];
  delete c.localStorage["sb-x-auth-token"];
  return c;
}`;

describe("storage snapshot in the real engine", () => {
  test("real IndexedDB data and local storage come back unchanged, and stay after a restart", async () => {
    const home = makeHome();
    const onStorage = isTop(site.siteOrigin, "/storage");
    let described;
    const t0 = Date.now();
    await withShell([], async () => {
      await site.waitFor(loadOf(t0, topAt(site.siteOrigin, "/")), 30000, "site page load");
      const page = await go(isTop(site.siteOrigin), "/storage", topAt(site.siteOrigin, "/storage"));
      assert.deepEqual(seen(page), INSTALLED);

      const taken = await inPage(`
        const f = window.fixture, S = TvkStorageSnapshot, w = await f.seed().then(() => window.__written);
        const before = await f.state();
        window.__before = before;
        const dbs = before.databases;
        const values = (db, st) => dbs[db].stores[st].records.map((r) => r[1]);
        const keys = (db, st) => dbs[db].stores[st].records.map((r) => r[0]);
        // What the engine itself gives back of what was written.
        const stored = {
          sessions: await f.differences(w.sessions, values("talvenko-study-v2", "sessions")),
          plans: await f.differences(w.plans.map((v, i) => ({ ...v, id: i + 1 })), values("tvk-exam-plans-v1", "plans")),
          files: await f.differences(w.files, values("talvenko-media-v1", "files")),
        };
        const att = dbs["tvk-exam-plans-v1"].stores.attachments.records;
        const byKey = new Map(w.attachments.map(([k, v]) => [JSON.stringify(k instanceof ArrayBuffer ? [...new Uint8Array(k)] : k), v]));
        stored.attachments = [];
        for (const [k, v] of att) {
          const want = byKey.get(JSON.stringify(k instanceof ArrayBuffer ? [...new Uint8Array(k)] : k));
          stored.attachments.push(...await f.differences(want, v));
        }
        const part = att.find((r) => Array.isArray(r[0]) && r[0][1] === 3)[1].part;

        const snap = await S.dump();
        const text = JSON.stringify(snap);
        const parsed = S.parse(text);
        const integrity = await S.checkIntegrity(parsed);
        window.__snapshot = parsed;
        const partRecord = parsed.indexedDB.find((d) => d.name === "tvk-exam-plans-v1").stores
          .find((s) => s.name === "attachments").records.find((r) => JSON.stringify(r[0]) === '["exam",3]');
        return {
          stored,
          storedPart: [part.byteOffset, part.byteLength, part.buffer.byteLength],
          keys: keys("tvk-exam-plans-v1", "attachments").map((k) => Object.prototype.toString.call(k)),
          databases: snap.indexedDB.map((d) => [d.name, d.version, d.stores.map((s) => [s.name, s.records.length])]),
          localKeys: Object.keys(snap.localStorage),
          excluded: snap.excluded,
          privateInText: text.includes("privateHistoryV1"),
          sameText: JSON.stringify(parsed) === text,
          integrity: integrity.sha256 === snap.manifest.sha256 && /^[0-9a-f]{64}$/.test(integrity.sha256),
          partEncoded: partRecord[1].$obj ? null : partRecord[1].part,
        };`, onStorage);
      assert.deepEqual(taken.stored, { sessions: [], plans: [], files: [], attachments: [] });
      assert.deepEqual(taken.databases, [
        ["talvenko-media-v1", 1, [["files", 2]]],
        ["talvenko-study-v2", 2, [["ledger", 3], ["sessions", 3]]],
        ["tvk-exam-plans-v1", 3, [["attachments", 8], ["plans", 3]]],
      ]);
      assert.deepEqual(taken.localKeys, ["empty", "talvenko-study-v1", "theme", "tvk-device-v1", "日本語キー"]);
      assert.deepEqual(taken.excluded, { localStorageKeys: 1, databases: ["talvenko-paid-v1"] });
      assert.equal(taken.privateInText, false);
      assert.equal(taken.sameText, true);
      assert.equal(taken.integrity, true);
      // Exactly the four viewed bytes, not the whole buffer.
      assert.deepEqual(taken.partEncoded, { $ta: "Uint8Array", b: Buffer.from([4, 5, 6, 7]).toString("base64") });

      // The site changes and deletes data; it keeps a connection of its own
      // open to one database while the restore runs.
      await inPage(`
        const f = window.fixture;
        const study = await f.open("talvenko-study-v2");
        window.__siteConnection = study;
        let tx = study.transaction(["sessions", "ledger"], "readwrite");
        tx.objectStore("sessions").put({ id: 1, day: "2024-06-01", n: 1, tags: ["z"], at: new Date(), nested: {} });
        tx.objectStore("sessions").delete(2);
        tx.objectStore("sessions").put({ id: 9, day: "2024-06-09", n: 1, tags: [], at: new Date(9), nested: {} });
        tx.objectStore("ledger").put("changed", "other");
        await f.done(tx);
        const plans = await f.open("tvk-exam-plans-v1");
        tx = plans.transaction(["plans", "attachments"], "readwrite");
        tx.objectStore("plans").add({ title: "later" });
        tx.objectStore("plans").delete(2);
        tx.objectStore("attachments").clear();
        await f.done(tx);
        plans.close();
        await f.remove("talvenko-media-v1");
        const later = await f.open("later-db", 1, (db) => db.createObjectStore("s"));
        await f.fill(later, "s", [[1, "later"]]);
        later.close();
        const paid = await f.open("talvenko-paid-v1");
        await f.fill(paid, "texts", [["set-2", "bought later"]]);
        paid.close();
        localStorage.setItem("theme", "light");
        localStorage.removeItem("日本語キー");
        localStorage.removeItem("tvk-device-v1");
        localStorage.setItem("new-key", "x");
        localStorage.setItem("sb-x-auth-token", "secret-2");
        return 1;`, onStorage);

      const restored = await inPage(`
        const f = window.fixture, S = TvkStorageSnapshot;
        const pre = await S.dump();
        const result = await S.restoreWithRollback(window.__snapshot, { pre });
        const check = await S.verify(window.__snapshot);
        const after = await f.state();
        const comparable = ${COMPARABLE};
        // The site's connection still reads, and sees the restored data.
        const seenBySite = await f.request(window.__siteConnection.transaction(["sessions"]).objectStore("sessions").count());
        window.__siteConnection.close();
        const later = after.databases["later-db"];
        return {
          result, check, seenBySite,
          differences: await f.differences(comparable(window.__before), comparable(after)),
          later: later && [later.version, Object.entries(later.stores).map(([n, s]) => [n, s.records.length])],
          paid: after.databases["talvenko-paid-v1"].stores.texts.records.map((r) => r[0]),
          secret: localStorage.getItem("sb-x-auth-token"),
        };`, onStorage);
      assert.deepEqual(restored.result, {
        ok: true, rolledBack: false, mode: "restore", studyDeviceRotated: false,
        counts: { localStorage: 5, records: 19, databases: 3 },
      });
      assert.deepEqual(restored.check, { ok: true, mismatch: [] });
      assert.deepEqual(restored.differences, []);
      assert.equal(restored.seenBySite, 3);
      // Emptied, not deleted; the excluded database and the login key untouched.
      assert.deepEqual(restored.later, [1, [["s", 0]]]);
      assert.deepEqual(restored.paid, ["set-1", "set-2"]);
      assert.equal(restored.secret, "secret-2");

      described = await inPage(`const f = window.fixture; return await f.describe((${COMPARABLE})(await f.state()));`, onStorage);
      // Give the engine's storage a moment to reach the disk before the stop.
      await sleep(1500);
    }, { home, keepHome: true });

    const t1 = Date.now();
    await withShell([], async () => {
      await site.waitFor(loadOf(t1, topAt(site.siteOrigin, "/")), 30000, "site page load after restart");
      await go(isTop(site.siteOrigin), "/storage", topAt(site.siteOrigin, "/storage"));
      const again = await inPage(`const f = window.fixture; return await f.describe((${COMPARABLE})(await f.state()));`, onStorage);
      assert.deepEqual(again, described);
    }, { home, keepHome: true });
    await home.cleanup();
  });
});
