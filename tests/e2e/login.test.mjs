// Native login in the real program: the site's login button, the login
// sheet on a stand-in auth provider, the callback back to the page, the
// queue and the trace on disk, and callbacks that come as desktop links.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { certDir, launch, makeHome, repo, sleep, until, windowName, windowsOf, xdotool } from "./lib/harness.mjs";
import { TITLE, isTop, mainWindow, since, topLoad, useStandin, withShell } from "./lib/shell_fixture.mjs";
import { DesktopBus, clickMenuItem, findTrayItem, startAccessibilityBus } from "./lib/tray.mjs";
import { startAuthProvider } from "./standin/auth_provider.mjs";

const execFileP = promisify(execFile);
const site = useStandin();
let provider;
before(async () => {
  provider = await startAuthProvider({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
});
after(async () => provider && provider.close());

const CALLBACK = "com.talvenkoquiz.desktop://auth-callback";
const onLogin = isTop("https://localhost:8443", "/login");
const onProvider = (href, poll) => poll.top && href.startsWith("https://localhost:8444/auth/v1/authorize");

// A home whose settings open the site's login page first.
function loginHome(startPath = "/login") {
  const home = makeHome();
  fs.mkdirSync(home.configDir, { recursive: true });
  fs.writeFileSync(path.join(home.configDir, "settings.json"), JSON.stringify({ start_path: startPath }));
  return home;
}

function traceLines(home) {
  const file = path.join(home.configDir, "auth-trace.jsonl");
  if (!fs.existsSync(file)) return [];
  const text = fs.readFileSync(file, "utf8");
  assert.ok(text.endsWith("\n"));
  return text.split("\n").filter(Boolean).map((l) => {
    const o = JSON.parse(l);
    assert.deepEqual(Object.keys(o), ["at", "detail", "stage", "via"]);
    return `${o.stage} ${o.via} ${o.detail}`;
  });
}

function queueFile(home) {
  return JSON.parse(fs.readFileSync(path.join(home.configDir, "auth-callbacks.json"), "utf8"));
}

async function sheetWindow(pid) {
  const ids = await until("the login sheet", async () => {
    const w = await windowsOf(pid, { name: "^ログイン", visibleOnly: true });
    return w.length ? w : null;
  }, 20000);
  return ids[0];
}

async function noSheet(pid) {
  await until("the login sheet to go", async () => (await windowsOf(pid, { name: "^ログイン", visibleOnly: true })).length === 0);
}

// Every file under `dir` whose bytes hold `needle`, except the queue file.
function filesHolding(dir, needle) {
  const hits = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && e.name !== "auth-callbacks.json" && fs.readFileSync(p).includes(needle)) hits.push(p);
    }
  };
  walk(dir);
  return hits;
}

async function clickLogin() {
  await site.run(`document.getElementById("login").click(); return 1;`, { match: onLogin });
}

// The login page loaded, its button clicked: the sheet's window.
async function openSheet(shell, t0) {
  await site.waitFor(topLoad(t0, site.siteOrigin, "/login"), 30000, "the login page");
  await clickLogin();
  return sheetWindow(shell.pid);
}

// The provider's page sends the sheet to `url`; the page is still there after.
async function stayedAfter(url) {
  const t = Date.now();
  await site.run(`setTimeout(() => { location = ${JSON.stringify(url)}; }, 20);
    setTimeout(() => window.standinReport("stayed", ${JSON.stringify(url)}), 1500); return 1;`, { match: onProvider });
  await site.waitFor(since(t, (r) => r.kind === "stayed" && r.data === url && r.top), 15000, `the provider's page after ${url}`);
}

async function signIn() {
  await site.run(`document.getElementById("user").value = "someone";
    document.getElementById("password").value = "stand-in-password";
    setTimeout(() => document.getElementById("submit").click(), 300); return 1;`, { match: onProvider });
}

// Nothing a frame did was taken (no trace line, no queued callback, no login
// outcome); then the user's own submit ends the login with the provider's code.
async function noneTakenThenSignIn(home, shell, t0) {
  assert.deepEqual(traceLines(home), ["open_requested none authorize_url_ok", "session_started aswebauth ok"]);
  assert.ok(!fs.existsSync(path.join(home.configDir, "auth-callbacks.json")) || queueFile(home).pending.length === 0);
  assert.equal(site.reports.filter((r) => r.at >= t0 && r.kind === "login").length, 0);
  await signIn();
  const login = await site.waitFor(since(t0, (r) => r.kind === "login"), 20000, "the login outcome");
  assert.equal(login.data.ok, true, JSON.stringify(login.data));
  assert.equal(login.data.url, `${CALLBACK}?code=${provider.codes.at(-1)}`);
  await site.waitFor(since(t0, (r) => r.kind === "acked" && r.data.id === login.data.id), 10000, "the acknowledgement");
  await noSheet(shell.pid);
  return login;
}

describe("native login", () => {
  test("the sheet on the provider ends with the callback; the page gets it and acknowledges; no code stays behind", async () => {
    const home = loginHome();
    const t0 = Date.now();
    await withShell([], async (shell) => {
      const sheet = await openSheet(shell, t0);
      // The sheet shows where the password goes, and belongs to the main window.
      await until("the provider's host in the sheet", async () => (await windowName(sheet)).includes("localhost:8444"));
      const main = await mainWindow(shell.pid);
      const { stdout } = await execFileP("xprop", ["-id", sheet, "WM_TRANSIENT_FOR", "_NET_WM_STATE"]);
      assert.match(stdout, new RegExp(`WM_TRANSIENT_FOR\\(WINDOW\\): window id # 0x${Number(main).toString(16)}\\b`));
      assert.match(stdout, /_NET_WM_STATE_MODAL/);
      await until("the authorize request", () => provider.authorizeRequests.length === 1);
      assert.equal(provider.authorizeRequests[0].code_challenge, "stand-in-challenge");

      await signIn();
      const login = await site.waitFor(since(t0, (r) => r.kind === "login"), 20000, "the login outcome");
      assert.equal(login.data.ok, true, JSON.stringify(login.data));
      const code = provider.codes.at(-1);
      assert.deepEqual(login.data.keys, ["id", "url"]);
      assert.equal(login.data.url, `${CALLBACK}?code=${code}`);
      await site.waitFor(since(t0, (r) => r.kind === "acked" && r.data.id === login.data.id), 10000, "the acknowledgement");
      await noSheet(shell.pid);

      const queue = queueFile(home);
      assert.deepEqual(queue.pending, []);
      assert.deepEqual(queue.acknowledged.map((a) => a[0]), [login.data.id]);
      assert.deepEqual(traceLines(home), [
        "open_requested none authorize_url_ok",
        "session_started aswebauth ok",
        "callback_received aswebauth code",
        "page_exchange page ok",
      ]);
      // Nothing of the code anywhere: not in the trace, the web data or on standard error.
      await sleep(500);
      assert.deepEqual(filesHolding(home.root, code), []);
      assert.ok(!shell.out.stderr.includes(code) && !shell.out.stdout.includes(code));
      // Nor was the callback loaded anywhere, nor handed to the browser.
      assert.deepEqual(home.opened(), []);
    }, { home });
  });

  test("the sheet's bar reads secure for the certificate the build trusts on purpose, and stays on the provider when it is sent to plain http", async () => {
    const home = loginHome();
    const a11y = await startAccessibilityBus(home.root);
    try {
      delete home.env.NO_AT_BRIDGE;
      Object.assign(home.env, a11y.env);
      const labels = async () => {
        const { stdout } = await execFileP("/usr/bin/python3", [path.join(repo, "tests/e2e/tools/atspi_menu.py"), "com.talvenkoquiz.desktop", "labels", "ログイン"],
          { env: { ...process.env, ...a11y.env } });
        return JSON.parse(stdout);
      };
      const t0 = Date.now();
      await withShell([], async (shell) => {
        await openSheet(shell, t0);
        await until("the provider's bar", async () => (await labels()).includes("localhost:8444  保護された通信"), 20000);
        await stayedAfter("http://localhost:8080/frame");
        assert.ok((await labels()).includes("localhost:8444  保護された通信"));
      }, { home });
    } finally {
      await a11y.stop();
    }
  });

  test("closing the sheet cancels the login; a login from a reloaded page meanwhile is busy", async () => {
    const home = loginHome();
    const t0 = Date.now();
    await withShell([], async (shell) => {
      const sheet = await openSheet(shell, t0);

      // The page forgets its login on reload; the shell still has its sheet open.
      const t1 = Date.now();
      await site.run(`setTimeout(() => location.reload(), 300); return 1;`, { match: onLogin });
      await site.waitFor(topLoad(t1, site.siteOrigin, "/login"), 20000, "the reloaded page");
      await clickLogin();
      const busy = await site.waitFor(since(t1, (r) => r.kind === "login"), 20000, "the busy answer");
      assert.deepEqual([busy.data.ok, busy.data.message], [false, "ログインを進めています"]);
      assert.equal((await windowsOf(shell.pid, { name: "^ログイン", visibleOnly: true }))[0], sheet);

      // A fresh page's login, then the user closes the sheet.
      const t2 = Date.now();
      await site.run(`setTimeout(() => location.reload(), 300); return 1;`, { match: onLogin });
      await site.waitFor(topLoad(t2, site.siteOrigin, "/login"), 20000, "the page again");
      await execFileP(process.env.TVK_XCLOSE, [sheet]);
      await noSheet(shell.pid);
      await clickLogin();
      await sheetWindow(shell.pid);
      const again = (await windowsOf(shell.pid, { name: "^ログイン", visibleOnly: true }))[0];
      await execFileP(process.env.TVK_XCLOSE, [again]);
      const cancelled = await site.waitFor(since(t2, (r) => r.kind === "login"), 20000, "the cancellation");
      assert.deepEqual([cancelled.data.ok, cancelled.data.message, cancelled.data.code],
        [false, "ログインがキャンセルされました", "TVK_CANCELLED"]);
      await noSheet(shell.pid);
      assert.deepEqual(traceLines(home), [
        "open_requested none authorize_url_ok",
        "session_started aswebauth ok",
        "open_requested none authorize_url_ok",
        "session_busy aswebauth busy",
        "session_cancelled aswebauth user",
        "open_requested none authorize_url_ok",
        "session_started aswebauth ok",
        "session_cancelled aswebauth user",
      ]);
      assert.deepEqual(queueFile(home).pending, []);
    }, { home });
  });

  for (const mode of ["hop", "script"]) {
    test(`the provider coming back by ${mode === "hop" ? "one more https hop" : "a window.location change"} still ends the sheet`, async () => {
      const home = loginHome(`/login?mode=${mode}`);
      const t0 = Date.now();
      await withShell([], async (shell) => {
        await openSheet(shell, t0);
        await signIn();
        const login = await site.waitFor(since(t0, (r) => r.kind === "login"), 20000, "the login outcome");
        assert.equal(login.data.ok, true, JSON.stringify(login.data));
        assert.equal(login.data.url, `${CALLBACK}?code=${provider.codes.at(-1)}`);
        await noSheet(shell.pid);
      }, { home });
    });
  }

  test("the sheet refuses the shell's own pages, the command channel and plain http; the provider's page stays", async () => {
    const home = loginHome();
    const t0 = Date.now();
    await withShell([], async (shell) => {
      const sheet = await openSheet(shell, t0);
      for (const url of ["tvk-app://localhost/offline.html", "ipc://localhost/page_ok", "http://localhost:8080/frame"]) {
        await stayedAfter(url);
        assert.match(await windowName(sheet), /localhost:8444$/, url);
      }
      assert.deepEqual(site.requests.filter((r) => r.at >= t0 && r.origin === "http://localhost:8080"), []);
      assert.equal(site.reports.filter((r) => r.at >= t0 && (r.href.startsWith("tvk-app:") || r.href.startsWith("ipc:"))).length, 0);
      assert.deepEqual(traceLines(home), ["open_requested none authorize_url_ok", "session_started aswebauth ok"]);
    }, { home });
  });

  test("a frame over the provider's page cannot end the login on a real click; the user's own submit still does", async () => {
    const home = loginHome("/login?mode=overlay");
    const t0 = Date.now();
    const inOverlay = (href, poll) => !poll.top && href.startsWith("https://localhost:8445/frame");
    // What the frame does with the click: a script of its own, or a link it offers.
    const cases = [
      ["top.location", `a.onclick = (e) => { e.preventDefault(); top.location = cb; };`],
      ["window.open", `a.onclick = (e) => { e.preventDefault(); window.open(cb); };`],
      ["a target=_top link", `a.href = cb; a.target = "_top";`],
      ["a target=_blank link", `a.href = cb; a.target = "_blank";`],
    ];
    await withShell([], async (shell) => {
      const sheet = await openSheet(shell, t0);
      for (const [what, wire] of cases) {
        const cb = `${CALLBACK}?code=frame-click-${what.replace(/\W+/g, "-")}`;
        await site.run(`const cb = ${JSON.stringify(cb)};
          const a = document.createElement("a"); a.textContent = "continue"; a.href = "#";
          a.style = "position:fixed;inset:0;display:block";
          ${wire}
          a.addEventListener("click", () => window.standinReport("clicked", ${JSON.stringify(what)}), true);
          document.body.replaceChildren(a); return 1;`, { match: inOverlay, ms: 30000 });
        const t = Date.now();
        await xdotool("windowactivate", "--sync", sheet).catch(() => {});
        await xdotool("mousemove", "--window", sheet, "280", "400");
        await xdotool("click", "1");
        await site.waitFor(since(t, (r) => r.kind === "clicked" && r.data === what), 15000, `the click in the frame (${what})`);
        await sleep(1500);
        assert.deepEqual(await windowsOf(shell.pid, { name: "^ログイン", visibleOnly: true }), [sheet], what);
        assert.match(await windowName(sheet), /localhost:8444$/, what);
      }
      await noneTakenThenSignIn(home, shell, t0);
      assert.deepEqual(traceLines(home).slice(2), ["callback_received aswebauth code", "page_exchange page ok"]);
    }, { home });
  });

  test("Escape and Ctrl+W cancel the sheet as closing it does; typing goes to the provider's page", async () => {
    const home = loginHome();
    const t0 = Date.now();
    await withShell([], async (shell) => {
      await site.waitFor(topLoad(t0, site.siteOrigin, "/login"), 30000, "the login page");
      for (const key of ["Escape", "ctrl+w"]) {
        const t = Date.now();
        await clickLogin();
        const sheet = await sheetWindow(shell.pid);
        await site.run(`addEventListener("keydown", (e) => window.standinReport("key", e.key), true); return 1;`, { match: onProvider });
        await xdotool("windowactivate", "--sync", sheet).catch(() => {});
        await xdotool("type", "--delay", "50", "q");
        await site.waitFor(since(t, (r) => r.kind === "key" && r.data === "q" && r.top), 10000, `typing in the sheet (${key})`);
        await xdotool("key", "--clearmodifiers", key);
        const ended = await site.waitFor(since(t, (r) => r.kind === "login"), 10000, `the cancellation by ${key}`);
        assert.deepEqual([ended.data.ok, ended.data.message, ended.data.code], [false, "ログインがキャンセルされました", "TVK_CANCELLED"], key);
        await noSheet(shell.pid);
      }
      assert.deepEqual(traceLines(home).filter((l) => l.startsWith("session_")), [
        "session_started aswebauth ok", "session_cancelled aswebauth user",
        "session_started aswebauth ok", "session_cancelled aswebauth user",
      ]);
    }, { home });
  });

  test("frames of the provider's page cannot end the login; the user's own submit still does", async () => {
    const home = loginHome("/login?mode=frames");
    const t0 = Date.now();
    await withShell([], async (shell) => {
      const sheet = await openSheet(shell, t0);
      const frames = [
        ["sandboxed", (href, poll) => !poll.top && href === "about:srcdoc"],
        ["cross-origin", (href, poll) => !poll.top && href.startsWith("https://localhost:8445/frame")],
      ];
      for (const [what, match] of frames) {
        const injected = `${CALLBACK}?code=frame-injected-${what}`;
        const t = Date.now();
        await site.run(`setTimeout(() => { location = ${JSON.stringify(injected)}; }, 20);
          setTimeout(() => window.standinReport("stayed", ${JSON.stringify(what)}), 1500); return 1;`, { match, ms: 30000 });
        // The frame's document is still there after its attempt, and so is the sheet.
        await site.waitFor(since(t, (r) => r.kind === "stayed" && r.data === what), 15000, `the ${what} frame after its attempt`);
        assert.deepEqual(await windowsOf(shell.pid, { name: "^ログイン", visibleOnly: true }), [sheet], what);
      }
      // A frame sent to the callback by a redirect, from a fresh document: the
      // attempt above cancelled that frame's pending requests, its driver's poll too.
      // The task goes to the fresh document only: the old one's poll can still
      // be open at the site while that document goes.
      const redirected = `${CALLBACK}?code=frame-injected-redirect`;
      await site.run(`const f = document.getElementById("foreign"); f.src = f.src.split("?")[0] + "?again"; return 1;`,
        { match: (href, poll) => poll.top && href.startsWith("https://localhost:8444/"), ms: 30000 });
      await site.run(`setTimeout(() => { location = ${JSON.stringify(`https://localhost:8444/auth/v1/hop?to=${encodeURIComponent(redirected)}`)}; }, 20);
        return 1;`, { match: (href, poll) => !poll.top && href === "https://localhost:8445/frame?again", ms: 30000 });
      await until("the frame's redirect", () => provider.hops.includes(redirected));
      await sleep(1500);
      assert.deepEqual(await windowsOf(shell.pid, { name: "^ログイン", visibleOnly: true }), [sheet], "redirected");
      const login = await noneTakenThenSignIn(home, shell, t0);
      assert.deepEqual(traceLines(home), [
        "open_requested none authorize_url_ok",
        "session_started aswebauth ok",
        "callback_received aswebauth code",
        "page_exchange page ok",
      ]);
      assert.deepEqual(queueFile(home).acknowledged.map((a) => a[0]), [login.data.id]);
    }, { home });
  });

  test("a callback link given to a second launch is queued and delivered", async () => {
    const home = loginHome();
    const t0 = Date.now();
    const bus = await DesktopBus.start({ watcher: true });  // so that closing hides
    await withShell([], async (shell) => {
      await site.waitFor(topLoad(t0, site.siteOrigin, "/login"), 30000, "the login page");
      const win = await mainWindow(shell.pid);
      await execFileP(process.env.TVK_XCLOSE, [win]);
      await until("the window hidden", async () => (await windowsOf(shell.pid, { name: `^${TITLE}$`, visibleOnly: true })).length === 0);

      const url = `${CALLBACK}?code=second-launch-code`;
      const second = launch(home, [url]);
      assert.ok(await Promise.race([second.exited, sleep(15000).then(() => null)]), "the second launch did not end");
      const got = await site.waitFor(since(t0, (r) => r.kind === "recovered"), 20000, "the callback in the page");
      assert.equal(got.data.url, url);
      await site.waitFor(since(t0, (r) => r.kind === "acked"), 10000, "the acknowledgement");
      await mainWindow(shell.pid);  // shown again
      assert.deepEqual(traceLines(home), ["callback_received deeplink code", "page_exchange page ok"]);
      assert.equal(queueFile(home).acknowledged.length, 1);
    }, { home }).finally(() => bus.close());
  });

  test("a callback link given to a second launch while the first is still starting is queued and delivered", async () => {
    const home = loginHome();
    const lock = path.join(home.dirs.XDG_RUNTIME_DIR, "com.talvenkoquiz.desktop", "instance.lock");
    const url = `${CALLBACK}?code=early-launch-code`;
    const t0 = Date.now();
    const started = performance.now();
    await withShell(["--hidden"], async (shell) => {
      // 50 ms after the first: it reaches the guard in the first one's
      // start-up, before the setup hook has run. On a slow machine the first
      // may not hold the guard's lock by then, and the second would take it.
      await sleep(Math.max(0, started + 50 - performance.now()));
      await until("the first instance's lock", () => fs.existsSync(lock), 10000, 2);
      const second = launch(home, [url]);
      const r = await Promise.race([second.exited, sleep(15000).then(() => null)]);
      if (!r) await second.stop();
      assert.ok(r, "the second launch did not end");
      assert.equal(r.code, 0);
      const got = await site.waitFor(since(t0, (x) => x.kind === "recovered"), 30000, "the callback in the page");
      assert.equal(got.data.url, url);
      await site.waitFor(since(t0, (x) => x.kind === "acked"), 10000, "the acknowledgement");
      assert.deepEqual(traceLines(home), ["callback_received deeplink code", "page_exchange page ok"]);
      await mainWindow(shell.pid);
    }, { home });
  });

  test("a callback link given at launch with --hidden is queued and shows the window", async () => {
    const home = loginHome();
    const t0 = Date.now();
    const url = `${CALLBACK}?code=launch-code`;
    await withShell(["--hidden", url], async (shell) => {
      await mainWindow(shell.pid);
      const got = await site.waitFor(since(t0, (r) => r.kind === "recovered"), 30000, "the callback in the page");
      assert.equal(got.data.url, url);
      await site.waitFor(since(t0, (r) => r.kind === "acked"), 10000, "the acknowledgement");
      assert.deepEqual(traceLines(home), ["callback_received deeplink code", "page_exchange page ok"]);
    }, { home });
  });

  test("quitting from the tray cancels an open sheet first", async () => {
    const bus = await DesktopBus.start({ watcher: true });
    try {
      const home = loginHome();
      const t0 = Date.now();
      await withShell([], async (shell) => {
        const item = await findTrayItem(bus);
        await openSheet(shell, t0);
        await clickMenuItem(bus, item, "quit");
        assert.deepEqual(await shell.exited, { code: 0, signal: null });
        assert.deepEqual(traceLines(home).slice(-1), ["session_cancelled aswebauth user"]);
      }, { home });
    } finally {
      await bus.close();
    }
  });
});
