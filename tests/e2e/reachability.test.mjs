// The real program when the site stops answering: the main window switches
// to the offline page, which carries the page's whole URL, and comes back to
// exactly that page by itself once the site answers again.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterEach, describe, test } from "node:test";
import { promisify } from "node:util";

import { makeHome, refusedConnections, sleep, until } from "./lib/harness.mjs";
import { isTop, mainWindow, since, topLoad, useStandin, withShell } from "./lib/shell_fixture.mjs";
import { DesktopBus, findTrayItem, trayProperties } from "./lib/tray.mjs";

const execFileP = promisify(execFile);
const site = useStandin();

// A test build's shorter probe delay; the release build waits 12 s.
const DELAY_MS = 4000;
// Enough for the probe to wake and find every address refusing.
const PAST_THE_PROBE = DELAY_MS + 2500;
const OFFLINE = "tvk-app://localhost/offline.html";

function home(delay = DELAY_MS) {
  const h = makeHome();
  h.env.TVK_TEST_PROBE_DELAY_MS = String(delay);
  return h;
}

const onOffline = (href, poll) => poll.top && href.startsWith(OFFLINE);
const pageOkFrom = (t0, pageId) => (r) => r.at >= t0 && r.kind === "invoke" && r.data?.cmd === "page_ok" && r.pageId === pageId;

// While the site is down nothing in the window can report; the program has
// given up on the site once connections to it are refused in each of three
// windows of 700 ms in a row: a failed load is one burst, and only the
// drivers of the pages shown try again and again.
async function untilRefusedOnAndOn() {
  let last = refusedConnections(), streak = 0;
  await until("connections to the closed site refused on and on", async () => {
    await sleep(700);
    const now = refusedConnections();
    streak = now > last ? streak + 1 : 0;
    last = now;
    return streak >= 3;
  }, 60000, 0);
}

// With the site back but the offline page's tests unanswered: what the main
// window shows, then the page's return once they are answered.
async function offlinePageThenReturn(target) {
  site.holdPings(true);
  await site.siteUp();
  const shown = await site.run("return location.href;", { match: onOffline, ms: 15000 });
  const t1 = Date.now();
  site.holdPings(false);
  const back = await site.waitFor((r) => r.at >= t1 && r.kind === "load" && r.top && r.href === target, 20000, "the return to " + target);
  return { shown: shown.result, back };
}

describe("reachability probe and offline page", () => {
  afterEach(async () => {
    site.holdPings(false);
    await site.siteUp();
  });

  test("a site that stops answering gives the offline page, which returns to the very page", async () => {
    const t0 = Date.now();
    await withShell([], async () => {
      const load = await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      await site.waitFor(pageOkFrom(t0, load.pageId), 10000, "page_ok");
      const target = `${site.siteOrigin}/second?x=1&y=a%20b&z=%E6%BC%A2#part`;
      // The page leaves once the site has surely gone.
      await site.run(`setTimeout(() => { location.href = ${JSON.stringify(target)}; }, 1000); return 1;`, { match: isTop(site.siteOrigin) });
      await site.siteDown();
      await sleep(1000 + PAST_THE_PROBE);
      const { shown } = await offlinePageThenReturn(target);
      assert.equal(shown, `${OFFLINE}?${new URLSearchParams({ to: target })}`);
    }, { home: home() });
  });

  test("a page that reported page_ok is left alone when the site goes away", async () => {
    const t0 = Date.now();
    await withShell([], async () => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      // A new navigation and its probe; the site goes away before the probe wakes.
      const t1 = Date.now();
      const started = performance.now();
      await site.run(`setTimeout(() => { location.href = "/second"; }, 50); return 1;`, { match: isTop(site.siteOrigin) });
      const load = await site.waitFor(topLoad(t1, site.siteOrigin, "/second"), 10000, "the second page");
      await site.waitFor(pageOkFrom(t1, load.pageId), 10000, "page_ok");
      assert.ok(performance.now() - started < DELAY_MS - 1000, "the page took too long to test anything");
      await site.siteDown();
      const down = Date.now();
      await sleep(PAST_THE_PROBE);
      site.holdPings(true);
      await site.siteUp();
      // The same document is still there: its driver comes back with its id.
      const same = await site.run("return location.href;", { match: (href, poll) => poll.pageId === load.pageId, ms: 15000 });
      assert.equal(same.result, load.href);
      assert.equal(site.pings.filter((p) => p.at >= down).length, 0, "the offline page was shown");
    }, { home: home() });
  });

  test("a start with the site down shows the offline page and recovers", async () => {
    await site.siteDown();
    await withShell([], async (shell) => {
      await mainWindow(shell.pid);
      await sleep(PAST_THE_PROBE);
      const { shown, back } = await offlinePageThenReturn(site.siteOrigin + "/");
      assert.equal(shown, `${OFFLINE}?${new URLSearchParams({ to: site.siteOrigin + "/" })}`);
      await site.waitFor(pageOkFrom(0, back.pageId), 10000, "page_ok after the return");
    }, { home: home() });
  });

  test("a navigation decided at its response keeps its fragment in the offline page's address", async () => {
    const t0 = Date.now();
    await withShell([], async () => {
      const load = await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      await site.waitFor(pageOkFrom(t0, load.pageId), 10000, "page_ok");
      // A scripted same-origin navigation to a page that never reports, so
      // the probe goes on; the site goes once the page has come.
      const target = `${site.siteOrigin}/nomanifest?x=1#part`;
      const t1 = Date.now();
      await site.run(`setTimeout(() => { location.href = ${JSON.stringify(target)}; }, 50); return 1;`, { match: isTop(site.siteOrigin) });
      await site.waitFor(topLoad(t1, site.siteOrigin, "/nomanifest"), 10000, "the page without a report");
      await site.siteDown();
      await sleep(PAST_THE_PROBE);
      const { shown } = await offlinePageThenReturn(target);
      assert.equal(shown, `${OFFLINE}?${new URLSearchParams({ to: target })}`);
    }, { home: home() });
  });

  test("a link clicked in a same-origin frame leaves the tray's status and the probe alone", async () => {
    const bus = await DesktopBus.start({ watcher: true });
    try {
      const t0 = Date.now();
      await withShell([], async () => {
        const item = await findTrayItem(bus);
        await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
        const t1 = Date.now();
        await site.run(`setTimeout(() => { location.href = "/framehost"; }, 50); return 1;`, { match: isTop(site.siteOrigin) });
        const host = await site.waitFor(topLoad(t1, site.siteOrigin, "/framehost"), 15000, "frame host load");
        await site.waitFor(pageOkFrom(t1, host.pageId), 10000, "the frame host's page_ok");
        const r = await site.run(`
          const d = new Date();
          const day = d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
          window.TvkDesktopStatus = () => ({ day, updatedAt: Date.now(), answers: 4, minutes: 5, plan: null, goalDone: null, goalTarget: null, goals: [] });
          return await TvkDesktop.refreshStatus();`, { match: isTop(site.siteOrigin, "/framehost") });
        assert.equal(r.error, undefined);
        const tooltip = async () => (await trayProperties(bus, item)).ToolTip[2];
        const line = await until("the page's status in the tray", async () => {
          const t = await tooltip();
          return t.includes("4問") ? t : null;
        });

        const inFrame = (href, poll) => !poll.top && href === site.siteOrigin + "/frame";
        const t2 = Date.now();
        await site.run(`document.body.innerHTML = '<a href="/second?in=frame">next</a>';
          setTimeout(() => document.links[0].click(), 20); return 1;`, { match: inFrame });
        await site.waitFor(since(t2, (r) => r.kind === "load" && !r.top && r.href === site.siteOrigin + "/second?in=frame"), 15000, "the frame's new page");
        await site.siteDown();
        const down = Date.now();
        assert.equal(await tooltip(), line);
        await sleep(PAST_THE_PROBE);
        assert.equal(await tooltip(), line);
        // The main window never went to the offline page: the frame host's
        // document is still there once the site is back.
        site.holdPings(true);
        await site.siteUp();
        const same = await site.run("return location.href;", { match: (href, poll) => poll.pageId === host.pageId, ms: 15000 });
        assert.equal(same.result, site.siteOrigin + "/framehost");
        assert.equal(site.pings.filter((p) => p.at >= down).length, 0, "the offline page was shown");
      }, { home: home() });
    } finally {
      await bus.close();
    }
  });

  // The probe waits far longer than these cases look: only the failed load
  // itself can have switched the window.
  const LONG_PROBE = 60000;
  const offlinePage = async (ms) => (await site.run(
    `return [location.href, document.getElementById("t").textContent, document.title];`, { match: onOffline, ms })).result;

  test("a load that fails because the site is down shows the offline page at once, with the page to return to", async () => {
    const t0 = Date.now();
    await withShell([], async () => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      const target = `${site.siteOrigin}/second?down=1#part`;
      // The page leaves as soon as it finds the site gone.
      await site.run(`(async () => {
          for (;;) {
            try { await fetch("/frame", { cache: "no-store" }); } catch { break; }
            await new Promise((ok) => setTimeout(ok, 100));
          }
          location.href = ${JSON.stringify(target)};
        })();
        return 1;`, { match: isTop(site.siteOrigin) });
      await site.siteDown();
      await untilRefusedOnAndOn();
      site.holdPings(true);
      await site.siteUp();
      const [href, heading] = await offlinePage(3000);
      assert.equal(href, `${OFFLINE}?${new URLSearchParams({ to: target })}`);
      assert.equal(heading, "いまは通信できません");
    }, { home: home(LONG_PROBE) });
  });

  test("a start with the site down shows the offline page at once", async () => {
    await site.siteDown();
    await withShell([], async () => {
      // Not a fixed wait from the start: a loaded machine can start the
      // first load after it, and the site would be back for it.
      await untilRefusedOnAndOn();
      site.holdPings(true);
      await site.siteUp();
      const [href] = await offlinePage(5000);
      assert.equal(href, `${OFFLINE}?${new URLSearchParams({ to: site.siteOrigin + "/" })}`);
    }, { home: home(LONG_PROBE) });
  });

  test("a certificate the engine refuses gives the offline page that says so", async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tvk-e2e-cert-"));
    const untrusted = { certFile: path.join(dir, "cert.pem"), keyFile: path.join(dir, "key.pem") };
    await execFileP("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
      "-addext", "subjectAltName=DNS:localhost", "-keyout", untrusted.keyFile, "-out", untrusted.certFile]);
    const t0 = Date.now();
    try {
      await withShell([], async () => {
        await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
        await site.run(`setTimeout(() => { location.href = "/second"; }, 300); return 1;`, { match: isTop(site.siteOrigin) });
        site.useCertificate(untrusted);
        await sleep(2000);
        site.holdPings(true);
        site.useCertificate(null);
        const [href, heading, title] = await offlinePage(3000);
        assert.equal(href, `${OFFLINE}?${new URLSearchParams({ to: site.siteOrigin + "/second" })}&reason=certificate`);
        assert.equal(heading, "サイトの証明書を確かめられません");
        assert.equal(title, "タルベンコ問題集 — 証明書を確かめられません");
      }, { home: home(LONG_PROBE) });
    } finally {
      site.useCertificate(null);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
