// The real program when the site stops answering: the main window switches
// to the offline page, which carries the page's whole URL, and comes back to
// exactly that page by itself once the site answers again.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { makeHome, sleep } from "./lib/harness.mjs";
import { isTop, mainWindow, topLoad, useStandin, withShell } from "./lib/shell_fixture.mjs";

const site = useStandin();

// A test build's shorter probe delay; the release build waits 12 s.
const DELAY_MS = 4000;
// Enough for the probe to wake and find every address refusing.
const PAST_THE_PROBE = DELAY_MS + 2500;
const OFFLINE = "tvk-app://localhost/offline.html";

function home() {
  const h = makeHome();
  h.env.TVK_TEST_PROBE_DELAY_MS = String(DELAY_MS);
  return h;
}

const onOffline = (href, poll) => poll.top && href.startsWith(OFFLINE);
const pageOkFrom = (t0, pageId) => (r) => r.at >= t0 && r.kind === "invoke" && r.data?.cmd === "page_ok" && r.pageId === pageId;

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
      await site.run(`setTimeout(() => { location.href = "/second"; }, 50); return 1;`, { match: isTop(site.siteOrigin) });
      const load = await site.waitFor(topLoad(t1, site.siteOrigin, "/second"), 10000, "the second page");
      await site.waitFor(pageOkFrom(t1, load.pageId), 10000, "page_ok");
      assert.ok(Date.now() - t1 < DELAY_MS - 1000, "the page took too long to test anything");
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
});
