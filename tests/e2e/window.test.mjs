// The main window on a real window manager: its geometry across runs, mini
// mode from every window state, and the history keys and mouse buttons.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { geometry, makeHome, repo, until, xdotool } from "./lib/harness.mjs";
import { mainWindow, topLoad, useStandin, withShell } from "./lib/shell_fixture.mjs";
import { startWindowManager } from "./lib/tray.mjs";

const execFileP = promisify(execFile);
const site = useStandin();
let wm;
before(async () => { wm = await startWindowManager(); });
after(async () => wm && wm.stop());

const wmStateTool = path.join(repo, "tests/e2e/tools/wm_state.py");
const setWmState = (win, op, ...states) => execFileP("/usr/bin/python3", [wmStateTool, op, win, ...states]);
const netState = async (win) => (await execFileP("xprop", ["-id", win, "_NET_WM_STATE"])).stdout;
const MAXIMIZED = ["MAXIMIZED_VERT", "MAXIMIZED_HORZ"];
// The window manager's property is set before the shell has read it: the
// shell's own last report of its main window (test builds print each change)
// says what it would save. Once the property is final, GDK reads that value
// for any change still queued, so the two together hold.
const shellSeesMaximized = (shell) => {
  const seen = [...shell.out.stderr.matchAll(/^\[tvk\] window main: maximized ([01]), fullscreen [01]$/gm)];
  return seen.length ? seen[seen.length - 1][1] === "1" : null;
};

const stateFile = (home) => path.join(home.configDir, ".window-state.json");
const readStates = (home) => JSON.parse(fs.readFileSync(stateFile(home), "utf8"));
function withStates(home, states) {
  fs.mkdirSync(home.configDir, { recursive: true });
  fs.writeFileSync(stateFile(home), JSON.stringify(states));
  return home;
}

const SAVED_MAXIMIZED = { main: { width: 1000, height: 700, x: 120, y: 90, maximized: true, visible: true, decorated: true, fullscreen: false } };

describe("window geometry across runs", () => {
  test("a hidden start that is never shown and then ends leaves the saved geometry as it was", async () => {
    const home = withStates(makeHome(), SAVED_MAXIMIZED);
    try {
      const t0 = Date.now();
      await withShell(["--hidden"], async () => {
        await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      }, { home, keepHome: true });
      assert.deepEqual(readStates(home), SAVED_MAXIMIZED);
    } finally {
      home.cleanup();
    }
  });

  test("a window restored maximized keeps its normal geometry: saved as read, and un-maximized to it", async () => {
    const home = withStates(makeHome(), SAVED_MAXIMIZED);
    try {
      await withShell([], async (shell) => {
        const win = await mainWindow(shell.pid);
        await until("the window maximized, as the shell sees it", async () =>
          /MAXIMIZED_HORZ/.test(await netState(win)) && shellSeesMaximized(shell) === true);
      }, { home, keepHome: true });
      assert.deepEqual(readStates(home), SAVED_MAXIMIZED);

      await withShell([], async (shell) => {
        const win = await mainWindow(shell.pid);
        await until("the window maximized", async () => /MAXIMIZED_HORZ/.test(await netState(win)));
        await setWmState(win, "remove", ...MAXIMIZED);
        await until("the saved normal size", async () => { const g = await geometry(win); return g.width === 1000 && g.height === 700; });
        await until("the shell to see it un-maximized", async () =>
          !/MAXIMIZED/.test(await netState(win)) && shellSeesMaximized(shell) === false);
      }, { home, keepHome: true });
      assert.deepEqual(readStates(home), { main: { ...SAVED_MAXIMIZED.main, maximized: false } });
    } finally {
      home.cleanup();
    }
  });
});

describe("mini mode", () => {
  const cases = [
    { name: "from a maximized window", states: MAXIMIZED, flag: /MAXIMIZED_HORZ/ },
    { name: "from a full-screen window", states: ["FULLSCREEN"], flag: /FULLSCREEN/ },
    { name: "at text scale 1.25", states: [], flag: null, env: { GDK_DPI_SCALE: "1.25" } },
  ];
  for (const c of cases) {
    test(`is 440 x 780 ${c.name}, and switching it off gives the window back as it was`, async () => {
      const home = makeHome();
      Object.assign(home.env, c.env ?? {});
      const t0 = Date.now();
      await withShell([], async (shell) => {
        await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
        const win = await mainWindow(shell.pid);
        const normal = await geometry(win);
        if (c.states.length) {
          await setWmState(win, "add", ...c.states);
          await until("the window's state", async () => c.flag.test(await netState(win)));
        }
        const before = await until("the settled size", async () => {
          const a = await geometry(win);
          await new Promise((r) => setTimeout(r, 300));
          const b = await geometry(win);
          return a.width === b.width && a.height === b.height && b;
        });
        await xdotool("windowactivate", "--sync", win);
        await xdotool("key", "ctrl+shift+m");
        await until("the mini size", async () => { const g = await geometry(win); return g.width === 440 && g.height === 780; });
        const mini = await netState(win);
        assert.match(mini, /_NET_WM_STATE_ABOVE/);
        assert.doesNotMatch(mini, /MAXIMIZED|FULLSCREEN/);
        // It stays at that size: nothing in the window asks for more.
        await new Promise((r) => setTimeout(r, 500));
        assert.deepEqual([(await geometry(win)).width, (await geometry(win)).height], [440, 780]);

        await xdotool("key", "ctrl+shift+m");
        await until("the size before", async () => { const g = await geometry(win); return g.width === before.width && g.height === before.height; });
        const back = await netState(win);
        assert.doesNotMatch(back, /_NET_WM_STATE_ABOVE/);
        if (c.flag) {
          assert.match(back, c.flag);
          // Leaving that state afterwards gives the normal size it had.
          await setWmState(win, "remove", ...c.states);
          await until("the normal size", async () => { const g = await geometry(win); return g.width === normal.width && g.height === normal.height; });
        }
      }, { home });
    });
  }
});

describe("history keys and buttons", () => {
  test("Alt+Left / Alt+Right and the mouse's back and forward buttons go back and forward in the main window", async () => {
    const t0 = Date.now();
    await withShell([], async (shell) => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      const win = await mainWindow(shell.pid);
      const t1 = Date.now();
      await site.run(`location.href = "/log"; return 1;`, { match: (href, poll) => poll.top && href.startsWith(site.siteOrigin + "/") });
      await site.waitFor(topLoad(t1, site.siteOrigin, "/log"), 20000, "the log page");
      await xdotool("windowactivate", "--sync", win);
      const steps = [
        { input: ["key", "alt+Left"], to: "/" },
        { input: ["key", "alt+Right"], to: "/log" },
        { input: ["click", "8"], to: "/" },
        { input: ["click", "9"], to: "/log" },
      ];
      // A page may come back from the engine's page cache without a new
      // load: the page that answers is the one shown.
      const shownPath = (to) => site.run("return location.pathname;", { match: (href, poll) => poll.top && new URL(href).pathname === to, ms: 15000 });
      for (const s of steps) {
        if (s.input[0] === "click") await xdotool("mousemove", "--window", win, "300", "300");
        await xdotool(...s.input);
        assert.equal((await shownPath(s.to)).result, s.to, `${s.input.join(" ")} to ${s.to}`);
      }
    });
  });
});
