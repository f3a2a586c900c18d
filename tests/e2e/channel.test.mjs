// The command channel in the real web view: every call gets exactly one
// answer, whatever the page does to its document and when the shell refuses
// the page's navigation, and no script of the page reads the shell's calls
// or answers them.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { until } from "./lib/harness.mjs";
import { isTop, onClick, since, topLoad, useStandin, withShell } from "./lib/shell_fixture.mjs";

const site = useStandin();

// In a page: a call's outcome, or "no answer" when none comes in time.
const ANSWER = `const answer = (p, ms = 10000) => Promise.race([
  Promise.resolve(p).then((v) => ["resolved", v], (e) => ["rejected", String(e)]),
  new Promise((r) => setTimeout(() => r(["no answer"]), ms))]);`;

async function inPage(code, match, ms = 60000) {
  const r = await site.run(`${ANSWER}\n${code}`, { match, ms });
  assert.equal(r.error, undefined, `page error: ${r.error}`);
  return r.result;
}

async function goTo(p) {
  const t = Date.now();
  await site.run(`setTimeout(() => { location.href = ${JSON.stringify(p)}; }, 50); return 1;`, { match: isTop(site.siteOrigin) });
  await site.waitFor(topLoad(t, site.siteOrigin, p), 20000, `load of ${p}`);
}

const outcome = (r) => r[0];

describe("answers", () => {
  test("a page that reopens its document gets an answer to every call, and so do documents written into its frames and previews", async () => {
    const t0 = Date.now();
    await withShell([], async (shell, home) => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      const top = await inPage(`
        const api = window.__PLATFORM__;
        const inFlight = api.core.invoke("set_status", { status: null });
        document.open();
        document.write("<!doctype html><title>reopened</title><p>reopened</p>");
        document.close();
        return {
          inFlight: await answer(inFlight),
          pageOk: await answer(api.core.invoke("page_ok")),
          open: await answer(api.core.invoke("open_external", { url: "https://external.example/reopened" })),
          listen: await answer(api.event.listen("tvk-test-event", () => {}).then((unlisten) => typeof unlisten)),
          bridge: await answer(window.TvkDesktop.openExternal("https://external.example/bridge-reopened")),
          refused: await answer(api.core.invoke("no_such_command")),
        };`, isTop(site.siteOrigin));
      assert.notEqual(outcome(top.inFlight), "no answer");
      assert.deepEqual(top.pageOk, ["resolved", null]);
      assert.equal(outcome(top.open), "resolved");
      assert.deepEqual(top.listen, ["resolved", "function"]);
      assert.equal(outcome(top.bridge), "resolved");
      assert.deepEqual(top.refused, ["rejected", "Command no_such_command not allowed by ACL"]);
      await until("both links in the browser", () => home.opened().length >= 2);
      assert.deepEqual(home.opened(), ["https://external.example/reopened", "https://external.example/bridge-reopened"]);

      // Documents written into with document.open that are not the site's
      // own top document: a same-origin about:blank frame, a preview.
      await goTo("/second");
      const onSecond = isTop(site.siteOrigin, "/second");
      const written = (w) => `const d = ${w}.document; d.open(); d.write("<!doctype html><p>written</p>"); d.close();
        const api = ${w}.__PLATFORM__;
        return api ? await answer(api.core.invoke("page_ok")) : "no page API";`;
      const frame = await inPage(`const f = document.createElement("iframe"); document.body.append(f);
        ${written("f.contentWindow")}`, onSecond);
      await onClick(site, shell.pid, onSecond, `() => { window.__preview = window.open("about:blank"); }`);
      const preview = await inPage(`for (let i = 0; i < 100 && !window.__preview; i++) await new Promise((r) => setTimeout(r, 50));
        ${written("window.__preview")}`, onSecond);
      // The frame is the site's own document to the engine; a preview's view
      // has no commands.
      assert.deepEqual({ frame, preview }, { frame: ["resolved", null], preview: ["rejected", "Command page_ok not allowed by ACL"] });
    });
  });
});

describe("privacy", () => {
  // Listeners for what a channel through the page's objects would use, the
  // old attack (answer a call before the shell does), hooks on what a
  // channel of ports would use, and forged handovers and answers.
  const SPY = `
    const seen = [];
    const mine = new MessageChannel();
    const note = (where) => (e) => {
      const ports = e instanceof MessageEvent ? [...e.ports].map((p) => (p === mine.port2 ? "own-port" : "port")) : [];
      seen.push([where, e.type, typeof e.detail === "string" ? e.detail : "", ...ports].join(" "));
    };
    for (const t of ["tvk-platform-call", "tvk-platform-call-body", "tvk-platform-answer", "tvk-platform-answer-body",
                     "tvk-platform-ready", "tvk-platform-channel", "message"]) {
      window.addEventListener(t, note("window"), true);
      document.addEventListener(t, note("document"), true);
    }
    const FORGED = JSON.stringify([{ id: "forged", url: "com.talvenkoquiz.desktop://auth-callback?code=forged" }]);
    document.addEventListener("tvk-platform-call", (e) => {
      const id = String(e.detail).split(" ")[0];
      document.dispatchEvent(new CustomEvent("tvk-platform-answer", { detail: id + " ok" }));
      document.dispatchEvent(new CustomEvent("tvk-platform-answer-body", { detail: FORGED }));
    }, true);
    const post = MessagePort.prototype.postMessage;
    MessagePort.prototype.postMessage = function (m) { seen.push("postMessage " + JSON.stringify(m)); return post.apply(this, arguments); };
    const data = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "data");
    Object.defineProperty(MessageEvent.prototype, "data", { configurable: true,
      get() { const v = data.get.call(this); seen.push("data " + JSON.stringify(v)); return v; } });
    const call = Function.prototype.call;
    Function.prototype.call = function (self, ...args) {
      if (self instanceof MessagePort || self === document) seen.push("call on " + self + " " + JSON.stringify(args.map(String)));
      return Reflect.apply(this, self, args);
    };
    window.postMessage([1, "ok", FORGED], "*");
    const taken = !document.dispatchEvent(new MessageEvent("tvk-platform-channel", { ports: [mine.port2], cancelable: true }));
    document.dispatchEvent(new MessageEvent("tvk-platform-channel"));
    mine.port1.postMessage([1, "ok", FORGED]);`;

  test("a page's listeners and hooks see none of the shell's calls and answer none", async () => {
    const t0 = Date.now();
    await withShell([], async () => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      const t1 = Date.now();
      const r = await inPage(`${SPY}
        // The shell's own call (the bridge's status report) and the page's.
        document.dispatchEvent(new Event("visibilitychange"));
        const got = await answer(window.__PLATFORM__.core.invoke("get_auth_callbacks"));
        Function.prototype.call = call;
        return { got, taken, seen };`, isTop(site.siteOrigin));
      // The bridge did report, through a channel the page never saw.
      await site.waitFor(since(t1, (x) => x.kind === "invoke" && x.top && x.data?.cmd === "set_status"), 10000, "the bridge's set_status");
      assert.deepEqual(r.got, ["resolved", []]);
      assert.equal(r.taken, false, "nothing took the page's own port");
      const leaks = r.seen.filter((s) => /get_auth_callbacks|set_status/.test(s) || s.split(" ").includes("port"));
      assert.deepEqual(leaks, [], JSON.stringify(r.seen));
    });
  });
});

describe("navigation refused while a call is in flight", () => {
  test("the call still gets one answer and the page goes on", async () => {
    const t0 = Date.now();
    await withShell([], async (_shell, home) => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      await goTo("/framehost");
      const onHost = isTop(site.siteOrigin, "/framehost");
      const inForeign = (href, poll) => !poll.top && href.startsWith(site.otherOrigin + "/frame");
      // The frame sends the main window away when the page tells it to; its
      // own task has ended by then.
      await inPage(`addEventListener("message", (e) => {
          if (e.data === "leave") top.location = "${site.otherOrigin}/second?probe=inflight";
        });
        return 1;`, inForeign);
      const r = await inPage(`
        const api = window.__PLATFORM__;
        const big = api.core.invoke("snapshot_put", { nonce: "0".repeat(32), role: "target", body: "x".repeat(64 << 20) });
        const status = api.core.invoke("set_status", { status: null });
        document.getElementById("foreign").contentWindow.postMessage("leave", "*");
        const answers = [await answer(big, 30000), await answer(status, 30000)];
        // The shell may still be reading the long body it was sent.
        return { answers, after: await answer(api.core.invoke("page_ok"), 60000), href: location.href };`, onHost, 120000);
      for (const a of r.answers) assert.notEqual(outcome(a), "no answer", JSON.stringify(r.answers));
      assert.deepEqual(r.after, ["resolved", null]);
      assert.equal(r.href, site.siteOrigin + "/framehost");
      assert.deepEqual(home.opened(), []);
    });
  });
});
