// The real program against what a hostile page or frame tries: navigating the
// main window away, launching applications without a click, smuggling text
// past the opener, odd command names; and ending signals.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { makeHome, sleep, until, xdotool } from "./lib/harness.mjs";
import { isTop, mainWindow, onClick, since, topLoad, useStandin, withShell } from "./lib/shell_fixture.mjs";

const site = useStandin();
const onHost = (href, poll) => isTop(site.siteOrigin, "/framehost")(href, poll);
const inForeignFrame = (href, poll) => !poll.top && href.startsWith(site.otherOrigin + "/frame");
const foreignFrameAt = (p) => (href, poll) => !poll.top && href.startsWith(site.otherOrigin + p);
const frameLoad = (t, p) => since(t, (r) => r.kind === "load" && !r.top && r.href.startsWith(p.startsWith("/") ? site.otherOrigin + p : p));

async function openFrameHost(t0) {
  await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
  const t1 = Date.now();
  await site.run(`setTimeout(() => { location.href = "/framehost"; }, 50); return 1;`, { match: isTop(site.siteOrigin) });
  await site.waitFor(topLoad(t1, site.siteOrigin, "/framehost"), 15000, "frame host load");
  await site.run(`return 1;`, { match: inForeignFrame });
}

// The main window still shows the frame host: its page answers.
async function stillOnHost() {
  const r = await site.run(`return location.href;`, { match: onHost, ms: 8000 });
  return r.result;
}

// Clicks the middle of the foreign frame.
async function clickForeignFrame(pid) {
  const rect = await site.run(`const r = document.getElementById("foreign").getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`, { match: onHost });
  const win = await mainWindow(pid);
  await xdotool("mousemove", "--window", win, String(rect.result[0]), String(rect.result[1]));
  await xdotool("click", "1");
}

const mailtos = (home) => home.opened().filter((u) => u.startsWith("mailto:"));

describe("main window navigation", () => {
  test("about:blank from the site's script, or about:blank and the offline page from a foreign frame's click, do not replace the page", async () => {
    const t0 = Date.now();
    const offline = "tvk-app://localhost/offline.html?to=" + encodeURIComponent(site.siteOrigin + "/second");
    // What the frame does with the click.
    const cases = [
      ["top.location to about:blank", `document.body.onclick = () => { top.location = "about:blank"; };`],
      ["top.location to the offline page", `document.body.onclick = () => { top.location = ${JSON.stringify(offline)}; };`],
      ["a target=_top link to the offline page", `document.body.innerHTML = '<a href=${JSON.stringify(offline)} target="_top" style="display:block;height:190px">offline</a>';`],
    ];
    await withShell([], async (shell, home) => {
      await openFrameHost(t0);
      await site.run(`setTimeout(() => { location.href = "about:blank"; }, 50); return 1;`, { match: onHost });
      await sleep(1500);
      assert.equal(await stillOnHost(), site.siteOrigin + "/framehost");

      for (const [what, wire] of cases) {
        const t = Date.now();
        await site.run(`document.body.innerHTML = '<div style="height:190px"></div>'; document.body.onclick = null; ${wire}
          document.onclick = () => window.standinReport("clicked", ${JSON.stringify(what)}); return 1;`, { match: inForeignFrame });
        await clickForeignFrame(shell.pid);
        await site.waitFor(since(t, (r) => r.kind === "clicked" && r.data === what), 10000, `the click in the frame (${what})`);
        await sleep(1500);
        assert.equal(await stillOnHost(), site.siteOrigin + "/framehost", what);
      }
      assert.equal(site.reports.filter((r) => r.at >= t0 && r.href.startsWith("tvk-app:")).length, 0);
      assert.deepEqual(home.opened(), []);
    });
  });

  test("frames cannot launch the mail application on their own; a click launches at most one", async () => {
    const t0 = Date.now();
    await withShell([], async (shell, home) => {
      await openFrameHost(t0);
      const burst = (tag) => `for (let i = 0; i < 5; i++) { const f = document.createElement("iframe");
          f.src = "mailto:${tag}" + i + "@example.com"; document.body.appendChild(f); }
        setTimeout(() => { location.href = "mailto:${tag}-self@example.com"; }, 20);`;
      await site.run(`${burst("frame")} return 1;`, { match: inForeignFrame });
      await site.run(`${burst("top")} return 1;`, { match: onHost });
      await sleep(2500);
      assert.deepEqual(mailtos(home), []);

      await onClick(site, shell.pid, onHost, `() => { ${burst("click")} location.href = "mailto:click@example.com"; }`);
      await until("one launch from the click", () => mailtos(home).length >= 1);
      await sleep(2000);
      assert.equal(mailtos(home).length, 1, JSON.stringify(mailtos(home)));
      assert.equal(await stillOnHost(), site.siteOrigin + "/framehost");
    });
  });
});

describe("navigations inside a foreign frame", () => {
  test("its links, forms and history load in the frame; its script opens nothing without a press", async () => {
    const t0 = Date.now();
    await withShell([], async (shell, home) => {
      await openFrameHost(t0);
      const steps = [
        { name: "a clicked link", at: "/second?via=click", act: async () => {
          await site.run(`document.body.innerHTML = '<a href="/second?via=click" style="display:block;height:190px">next</a>'; return 1;`, { match: inForeignFrame });
          await clickForeignFrame(shell.pid);
        } },
        { name: "going back", at: "/frame", act: () => site.run(`setTimeout(() => history.back(), 20); return 1;`, { match: foreignFrameAt("/second?via=click") }) },
        { name: "a scripted click", at: "/second?via=script", act: () => site.run(`const a = document.createElement("a");
            a.href = "/second?via=script"; document.body.append(a); setTimeout(() => a.click(), 20); return 1;`, { match: inForeignFrame }) },
        { name: "an about: link", at: "about:blank#frame", act: () => site.run(`document.body.innerHTML = '<a href="about:blank#frame">blank</a>';
            setTimeout(() => document.links[0].click(), 20); return 1;`, { match: foreignFrameAt("/second?via=script") }) },
        { name: "going back again", at: "/second?via=script", act: () => site.run(`setTimeout(() => history.back(), 20); return 1;`, { match: (href, poll) => !poll.top && href === "about:blank#frame" }) },
        { name: "a form", at: "/second?via=form", act: () => site.run(`document.body.innerHTML = '<form action="/second"><input name="via" value="form"></form>';
            setTimeout(() => document.forms[0].requestSubmit(), 20); return 1;`, { match: foreignFrameAt("/second?via=script") }) },
      ];
      for (const step of steps) {
        const t = Date.now();
        await step.act();
        await site.waitFor(frameLoad(t, step.at), 15000, step.name + " in the frame");
      }
      assert.equal(await stillOnHost(), site.siteOrigin + "/framehost");
      assert.deepEqual(home.opened(), []);

      // The frame sends the main window elsewhere: without a press nothing
      // is opened; with one, the browser gets it once. The other server
      // hears of neither.
      const frameNow = foreignFrameAt("/second?via=form");
      await site.run(`setTimeout(() => { top.location = "${site.otherOrigin}/second?probe=alone"; }, 20); return 1;`, { match: frameNow });
      await sleep(2000);
      assert.deepEqual(home.opened(), []);
      await site.run(`document.body.innerHTML = '<div style="height:190px"></div>';
        document.addEventListener("click", () => { top.location = "${site.otherOrigin}/second?probe=press"; }); return 1;`, { match: frameNow });
      await clickForeignFrame(shell.pid);
      await until("the pressed navigation in the browser", () => home.opened().length > 0);
      await sleep(1500);
      assert.deepEqual(home.opened(), [`${site.otherOrigin}/second?probe=press`]);
      assert.deepEqual(site.requests.filter((r) => r.url.includes("probe=")), []);
      assert.equal(await stillOnHost(), site.siteOrigin + "/framehost");
    });
  });
});

describe("a task that ends in a refused navigation", () => {
  // The task's result is reported while the shell refuses the page's top
  // navigation, which stops the page's loads: a report still unanswered then
  // must not keep the page from taking its next task.
  test("the page still takes the next task, in the top page and in a foreign frame", async () => {
    const t0 = Date.now();
    await withShell([], async () => {
      await openFrameHost(t0);
      site.delayReports(150);
      const cases = [
        { name: "a foreign frame", match: inForeignFrame, code: `setTimeout(() => { top.location = "${site.otherOrigin}/second?probe=frame"; }, 20);` },
        { name: "the top page", match: onHost, code: `setTimeout(() => { location.href = "${site.otherOrigin}/second?probe=top"; }, 20);` },
      ];
      for (const c of cases) {
        await site.run(`${c.code} return 1;`, { match: c.match });
        await sleep(500);
        const next = await site.run(`return 2;`, { match: c.match, ms: 8000 }).catch((e) => e);
        assert.equal(next.result, 2, `${c.name}: ${next.message || JSON.stringify(next)}`);
      }
    }).finally(() => site.delayReports(0));
  });

  // A result report can also be lost: the engine drops it with the loads the
  // refused navigation stops, before it leaves the web process.
  test("a task's result lost on the way still arrives, once", async () => {
    const t0 = Date.now();
    await withShell([], async () => {
      await openFrameHost(t0);
      site.loseResults(1);
      const r = await site.run(`setTimeout(() => { top.location = "${site.otherOrigin}/second?probe=lost"; }, 20); return 3;`,
        { match: inForeignFrame, ms: 8000 }).catch((e) => e);
      assert.equal(r.result, 3, r.message);
      await sleep(2500);
      assert.equal(site.reports.filter((x) => x.kind === "result" && x.data.result === 3).length, 1);
    }).finally(() => site.loseResults(0));
  });
});

describe("requests leaving the site", () => {
  // The other origin must not hear of a main-frame navigation to it: it is
  // decided (handed to the browser, once) before the request is sent.
  const cases = [
    { name: "a scripted navigation", to: (probe) => `${site.otherOrigin}/second?probe=${probe}` },
    { name: "a redirect from a site page", to: (probe) => `/redirect?to=${encodeURIComponent(`${site.otherOrigin}/second?probe=${probe}`)}` },
  ];
  for (const [i, c] of cases.entries()) {
    test(`${c.name} to another origin reaches the browser, not the other server`, async () => {
      const t0 = Date.now();
      await withShell([], async (_shell, home) => {
        await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
        const probe = `p${i}-${t0}`;
        const target = `${site.otherOrigin}/second?probe=${probe}`;
        await site.run(`setTimeout(() => { location.href = ${JSON.stringify(c.to(probe))}; }, 50); return 1;`, { match: isTop(site.siteOrigin) });
        await until("the other origin's page in the browser", () => home.opened().includes(target));
        await sleep(1500);
        assert.deepEqual(site.requests.filter((r) => r.url.includes(probe) && r.origin === site.otherOrigin), []);
        assert.deepEqual(home.opened(), [target]);
        const r = await site.run(`return location.href;`, { match: isTop(site.siteOrigin), ms: 8000 });
        assert.equal(r.result, site.siteOrigin + "/");
      });
    });
  }
});

describe("command channel edges", () => {
  test("open_external refuses a URL holding a NUL instead of opening its cut-off head", async () => {
    const t0 = Date.now();
    await withShell([], async (_shell, home) => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000);
      const invoke = (url) => site.run(`return await window.__PLATFORM__.core.invoke("open_external", ${JSON.stringify({ url })});`,
        { match: isTop(site.siteOrigin) });
      const nul = await invoke("https://external.example/head\u0000tail");
      assert.equal(nul.error, "このリンクは外で開けません");
      const ok = await invoke("https://external.example/after");
      assert.equal(ok.error, undefined);
      await until("the later URL in the browser", () => home.opened().includes("https://external.example/after"));
      assert.deepEqual(home.opened(), ["https://external.example/after"]);
    });
  });

  test("odd command names are refused asynchronously, with a short valid-UTF-8 echo", async () => {
    const t0 = Date.now();
    await withShell([], async () => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000);
      const r = await site.run(`
        const out = {};
        try {
          const p = window.__PLATFORM__.core.invoke("\\ud800");
          out.surrogate = p instanceof Promise ? await p.then(() => "resolved", (e) => "rejected: " + e) : "no promise";
        } catch (e) { out.surrogate = "threw: " + e; }
        out.long = await window.__PLATFORM__.core.invoke("x".repeat(2 << 20)).then(() => "resolved", (e) => e);
        // A name that is not UTF-8, sent straight to the endpoint (the page API encodes every name).
        const bytes = await new Promise((ok, bad) => {
          const x = new XMLHttpRequest();
          x.open("POST", "ipc://localhost/%FF%FEname" + "%E3%81%82".repeat(40));
          x.responseType = "arraybuffer";
          x.onload = () => ok(new Uint8Array(x.response));
          x.onerror = () => bad(new Error("the request failed"));
          x.send("{}");
        });
        try { out.raw = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes)); } catch (e) { out.raw = "invalid: " + e; }
        return out;`, { match: isTop(site.siteOrigin), ms: 60000 });
      assert.equal(r.error, undefined);
      assert.match(r.result.surrogate, /^rejected: /);
      assert.ok(r.result.long.length < 200, `answer of ${r.result.long.length} characters`);
      assert.match(r.result.long, /^Command x+… not allowed by ACL$/);
      assert.ok(typeof r.result.raw === "string" && r.result.raw.length < 200, String(r.result.raw).slice(0, 200));
      assert.match(r.result.raw, /^Command \ufffd\ufffdname(あ)+… not allowed by ACL$/);
    });
  });
});

describe("ending signals", () => {
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    test(`${signal} saves the window state and exits with 0`, async () => {
      const home = makeHome();
      const t0 = Date.now();
      await withShell([], async (shell) => {
        await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
        const win = await mainWindow(shell.pid);
        await xdotool("windowsize", win, "1004", "702");
        await until("resized", async () => (await xdotool("getwindowgeometry", "--shell", win)).includes("WIDTH=1004"));
        await sleep(300);
        shell.child.kill(signal);
        const r = await Promise.race([shell.exited, sleep(15000).then(() => null)]);
        assert.deepEqual(r, { code: 0, signal: null });
        const states = JSON.parse(fs.readFileSync(path.join(home.configDir, ".window-state.json"), "utf8"));
        assert.equal(states.main.width, 1004);
        assert.deepEqual(fs.readdirSync(home.configDir).filter((f) => f.endsWith(".tmp")), []);
      }, { home });
    });
  }
});
