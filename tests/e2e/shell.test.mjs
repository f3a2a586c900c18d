// The real program on the stand-in site: window, commands, navigation policy,
// previews, hiding and showing, one instance, the global shortcut, geometry.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { promisify } from "node:util";

import { focusedWindow, geometry, launch, makeHome, navyPixels, processAlive, repo, sleep, until, windowName, windowsOf, xdotool } from "./lib/harness.mjs";
import { TITLE, isTop, mainWindow, onClick, topLoad, useStandin, withShell } from "./lib/shell_fixture.mjs";
import { DesktopBus } from "./lib/tray.mjs";

const execFileP = promisify(execFile);
const COMMANDS = ["page_ok", "set_status", "open_external", "focus_ai_tab", "open_auth", "get_auth_callbacks",
  "ack_auth_callback", "snapshot_put", "snapshot_take", "snapshot_done", "platform.event.listen"];

const site = useStandin();

async function pixel(win, x, y) {
  const { stdout } = await execFileP("import", ["-window", win, "-crop", `1x1+${x}+${y}`, "-depth", "8", "txt:-"]);
  const m = stdout.match(/\((\d+),(\d+),(\d+)/);
  return m ? [+m[1], +m[2], +m[3]] : null;
}

async function invokeIn(match, cmd, args = {}) {
  return site.run(`return await window.__PLATFORM__.core.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)});`, { match });
}

describe("main window on the site", () => {
  test("shows the site with its title, size and background, and answers page_ok and open_external", async () => {
    const t0 = Date.now();
    await withShell([], async (shell, home) => {
      const load = await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      assert.equal(load.data.hasPlatform, true);
      assert.equal(load.data.width, 1440);
      // The menu bar takes the top of the window, above the web view.
      assert.ok(load.data.height >= 850 && load.data.height < 900, `page height ${load.data.height}`);
      const win = await mainWindow(shell.pid);
      assert.equal(await windowName(win), TITLE);
      const g = await geometry(win);
      assert.deepEqual([g.width, g.height], [1440, 900]);
      assert.deepEqual(await until("painted background", async () => {
        const p = await pixel(win, 1400, 860);
        return p && p[0] === 255 ? p : null;
      }), [255, 252, 247]);

      const ok = await invokeIn(isTop(site.siteOrigin), "page_ok");
      assert.deepEqual(ok, { result: null, error: undefined });
      // Passed on exactly as given, not in the parser's normalised form.
      const url = "HTTPS://External.example:443/a/../Path?q=1&r=%7e#frag";
      const opened = await invokeIn(isTop(site.siteOrigin), "open_external", { url });
      assert.equal(opened.error, undefined);
      await until("the fake browser to get the URL", () => home.opened().includes(url));
      const refused = await invokeIn(isTop(site.siteOrigin), "open_external", { url: "file:///etc/passwd" });
      assert.equal(refused.error, "このリンクは外で開けません");
      const missing = await invokeIn(isTop(site.siteOrigin), "open_external", {});
      assert.match(missing.error, /`url`.*open_external|open_external.*`url`/);
    });
  });

  test("refuses every command from a cross-origin frame, a preview window and the offline page", async () => {
    const t0 = Date.now();
    await withShell([], async (shell) => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000);
      await site.run(`setTimeout(() => { location.href = "/framehost"; }, 50); return 1;`, { match: isTop(site.siteOrigin) });
      const inFrame = (href, poll) => !poll.top && href.startsWith(site.otherOrigin + "/frame");
      for (const cmd of COMMANDS) {
        const r = await invokeIn(inFrame, cmd);
        assert.equal(r.error, `Command ${cmd} not allowed by ACL`, cmd);
      }
      // A same-origin frame of the site passes the check; the emit command never does.
      const emit = await invokeIn(isTop(site.siteOrigin, "/framehost"), "platform.event.emit", { event: "x" });
      assert.equal(emit.error, "Command platform.event.emit not allowed by ACL");

      // An about:blank preview of the site: its document is the site's, its window is not "main".
      await onClick(site, shell.pid, isTop(site.siteOrigin, "/framehost"), `() => { window.__preview = window.open("about:blank"); }`);
      await until("a preview window", async () => (await windowsOf(shell.pid, { name: "画像のプレビュー" })).length === 1);
      const fromPreview = await site.run(
        `const w = window.__preview; for (let i = 0; i < 50 && !(w.__PLATFORM__ && w.__PLATFORM__.core); i++) await new Promise(r => setTimeout(r, 100));
         try { await w.__PLATFORM__.core.invoke("page_ok", {}); return "allowed"; } catch (e) { return String(e); }`,
        { match: isTop(site.siteOrigin, "/framehost") });
      assert.equal(fromPreview.result, "Command page_ok not allowed by ACL");

      const offline = `tvk-app://localhost/offline.html?to=${encodeURIComponent(site.siteOrigin + "/second")}`;
      await site.run(`setTimeout(() => { location.href = ${JSON.stringify(offline)}; }, 50); return 1;`, { match: isTop(site.siteOrigin, "/framehost") });
      const onOffline = (href, poll) => poll.top && href.startsWith("tvk-app://localhost/offline.html");
      for (const cmd of COMMANDS) {
        const r = await invokeIn(onOffline, cmd);
        assert.equal(r.error, `Command ${cmd} not allowed by ACL`, cmd);
      }
    });
  });
});

describe("page guard", () => {
  test("answers for the document shown, not for the one being loaded", async () => {
    const t0 = Date.now();
    await withShell([], async (shell) => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      // The offline page stays while its tests of the site go unanswered.
      site.holdPings(true);
      try {
        const offline = `tvk-app://localhost/offline.html?to=${encodeURIComponent(site.siteOrigin + "/")}`;
        await site.run(`setTimeout(() => { location.href = ${JSON.stringify(offline)}; }, 20); return 1;`, { match: isTop(site.siteOrigin) });
        const onOffline = (href, poll) => poll.top && href.startsWith("tvk-app://localhost/offline.html");
        await site.run("return 1;", { match: onOffline });

        // A site frame inside the offline page is refused, also while the
        // shell loads a site page into the main window that has not answered yet.
        await site.run(`const f = document.createElement("iframe"); f.src = "${site.siteOrigin}/frame"; document.body.append(f); return 1;`, { match: onOffline });
        const inFrame = (href, poll) => !poll.top && href === site.siteOrigin + "/frame";
        const guardText = "この画面では殻の機能を使えません";
        assert.equal((await invokeIn(inFrame, "page_ok")).error, guardText);
        // A site link asking for a new window sends the main window there.
        await site.run(`const b = document.createElement("button");
          b.style = "position:fixed;left:0;top:0;width:240px;height:60px"; b.onclick = () => window.__act();
          document.body.append(b); return 1;`, { match: onOffline });
        await onClick(site, shell.pid, onOffline, `() => window.open("${site.siteOrigin}/slow?ms=15000")`);
        await until("the slow page's request", () => site.requests.some((r) => r.url.startsWith("/slow")));
        await sleep(300);
        assert.equal((await invokeIn(inFrame, "page_ok")).error, guardText);
      } finally {
        site.holdPings(false);
      }
    });
  });
});

describe("navigation policy", () => {
  test("a preview's scripted web navigations are refused before their request", async () => {
    const t0 = Date.now();
    await withShell([], async (shell) => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000);
      const onSite = isTop(site.siteOrigin);
      await onClick(site, shell.pid, onSite, `() => { window.__preview = window.open("about:blank"); }`);
      await until("a preview window", async () => (await windowsOf(shell.pid, { name: "画像のプレビュー" })).length === 1);
      const cases = [
        { name: "the opener's script", origin: site.siteOrigin, go: (url) => `window.__preview.location.href = ${JSON.stringify(url)};` },
        { name: "the preview's own script", origin: site.otherOrigin, go: (url) => `window.__preview.eval(${JSON.stringify(`location.href = ${JSON.stringify(url)}`)});` },
      ];
      for (const [i, c] of cases.entries()) {
        const probe = `preview${i}-${t0}`;
        await site.run(`${c.go(`${c.origin}/second?probe=${probe}`)} return 1;`, { match: onSite });
        await sleep(2000);
        assert.deepEqual(site.requests.filter((r) => r.url.includes(probe)), [], c.name);
        const still = await site.run("return window.__preview.location.href;", { match: onSite });
        assert.equal(still.result, "about:blank", c.name);
      }
      assert.equal((await windowsOf(shell.pid, { name: "画像のプレビュー" })).length, 1);
    });
  });

  test("external links go to the default browser; site links with a target and data previews behave", async () => {
    const t0 = Date.now();
    await withShell([], async (shell, home) => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000);
      await site.run(`document.getElementById("external").click(); return 1;`, { match: isTop(site.siteOrigin) });
      await until("the external link in the browser", () => home.opened().includes("https://external.example/path?q=1"));
      // Another application takes a real click (a scripted one opens nothing).
      await onClick(site, shell.pid, isTop(site.siteOrigin), `() => document.getElementById("mail").click()`);
      await until("the mail link in the browser", () => home.opened().includes("mailto:someone@example.com"));
      // The main window kept its page.
      const still = await site.run(`return location.href;`, { match: isTop(site.siteOrigin) });
      assert.equal(still.result, site.siteOrigin + "/");

      const t1 = Date.now();
      await onClick(site, shell.pid, isTop(site.siteOrigin), `() => document.getElementById("same-blank").click()`);
      await site.waitFor(topLoad(t1, site.siteOrigin, "/second"), 15000, "the target link in main");
      assert.equal((await windowsOf(shell.pid, { name: "." , visibleOnly: true })).length >= 1, true);
      assert.equal((await windowsOf(shell.pid, { name: "画像のプレビュー" })).length, 0);

      const png = fs.readFileSync(path.join(repo, "icons/32x32.png")).toString("base64");
      await onClick(site, shell.pid, isTop(site.siteOrigin, "/second"), `() => window.open("data:image/png;base64,${png}")`);
      const previews = await until("the image preview", async () => {
        const w = await windowsOf(shell.pid, { name: "^画像のプレビュー$", visibleOnly: true });
        return w.length ? w : null;
      });
      assert.equal(previews.length, 1);
      // The preview shows the image: some of the emblem's navy ground is on screen.
      await until("the image in the preview", async () => (await navyPixels(previews[0])) > 50);
    });
  });
});

describe("showing and hiding", () => {
  test("close hides, a second launch shows, --hidden starts hidden, the shortcut toggles", async () => {
    const home = makeHome();
    const t0 = Date.now();
    // A tray host: without one, closing minimizes instead (see the tray tests).
    const bus = await DesktopBus.start({ watcher: true });
    await withShell(["--hidden"], async (shell) => {
      // Hidden start: the site loads in the main window, which stays unmapped.
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      await sleep(1000);
      assert.equal((await windowsOf(shell.pid, { name: `^${TITLE}$`, visibleOnly: true })).length, 0);

      // A second launch shows it and does not stay.
      const second = launch(home, []);
      const r = await Promise.race([second.exited, sleep(15000).then(() => null)]);
      assert.ok(r, "the second launch did not end");
      assert.equal(r.code, 0);
      const win = await mainWindow(shell.pid);
      // The first key that reaches the X server through XTEST after the shell
      // connected tells the shell its keymap changed, and it lets go of its
      // shortcut's grab and takes it again: a chord that came in between
      // would be lost. A harmless key now; the shell handles the change
      // before the close that follows it on its connection.
      await xdotool("key", "Shift_L");

      // Close hides; the process lives on.
      await execFileP(process.env.TVK_XCLOSE, [win]);
      await until("hidden after close", async () => (await windowsOf(shell.pid, { name: `^${TITLE}$`, visibleOnly: true })).length === 0);
      assert.ok(processAlive(shell.pid));

      // The shortcut shows a hidden window, and hides it once it is focused.
      await xdotool("key", "--clearmodifiers", "ctrl+shift+y");
      const shown = await mainWindow(shell.pid);
      await until("focus on the main window", async () => (await focusedWindow()) !== null && (await windowsOf(shell.pid, { name: `^${TITLE}$`, visibleOnly: true })).length === 1);
      await sleep(300);
      await xdotool("key", "--clearmodifiers", "ctrl+shift+y");
      await until("hidden by the shortcut", async () => (await windowsOf(shell.pid, { name: `^${TITLE}$`, visibleOnly: true })).length === 0);
      assert.ok(shown);
    }, { home, keepHome: true }).finally(() => bus.close());
    await home.cleanup();
  });

  test("a second launch while the first is still starting shows the window", async () => {
    const home = makeHome();
    const lock = path.join(home.dirs.XDG_RUNTIME_DIR, "com.talvenkoquiz.desktop", "instance.lock");
    const started = performance.now();
    await withShell(["--hidden"], async (shell) => {
      // 50 ms after the first: it reaches the guard in the first one's
      // start-up, before the setup hook has run. On a slow machine the first
      // may not hold the guard's lock by then, and the second would take it.
      await sleep(Math.max(0, started + 50 - performance.now()));
      await until("the first instance's lock", () => fs.existsSync(lock), 10000, 2);
      const second = launch(home, []);
      const r = await Promise.race([second.exited, sleep(15000).then(() => null)]);
      if (!r) await second.stop();
      assert.ok(r, "the second launch did not end");
      assert.equal(r.code, 0);
      await mainWindow(shell.pid);
    }, { home, keepHome: true });
    await home.cleanup();
  });

  test("size and position survive a hide and a restart", async () => {
    const home = makeHome();
    await withShell([], async (shell) => {
      const win = await mainWindow(shell.pid);
      await xdotool("windowsize", win, "1000", "700");
      await xdotool("windowmove", win, "120", "90");
      await until("resized", async () => (await geometry(win)).width === 1000);
      await execFileP(process.env.TVK_XCLOSE, [win]);
      await until("state file", () => fs.existsSync(path.join(home.configDir, ".window-state.json")));
    }, { home, keepHome: true });
    await withShell([], async (shell) => {
      const win = await mainWindow(shell.pid);
      const g = await until("restored geometry", async () => {
        const gg = await geometry(win);
        return gg.width === 1000 && gg.height === 700 ? gg : null;
      });
      assert.ok(Math.abs(g.x - 120) <= 2 && Math.abs(g.y - 90) <= 40, JSON.stringify(g));
    }, { home, keepHome: true });
    await home.cleanup();
  });
});
