// The program on Wayland, under a real compositor (mutter, nested in the
// file's X server): bringing the window forward with a launch's activation
// token, what the compositor is told about the window, the portal's global
// shortcut (also under Xwayland), and the window state across runs.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { makeHome, repo, until } from "./lib/harness.mjs";
import { isTop, mainWindow, topLoad, useStandin, withShell } from "./lib/shell_fixture.mjs";
import { DesktopBus, findTrayItem } from "./lib/tray.mjs";
import { SCREEN, desktopEntry, onWayland, startCompositor, startLauncher } from "./lib/wayland.mjs";

const execFileP = promisify(execFile);
const site = useStandin();
let compositor;
before(async () => { compositor = await startCompositor(); });
after(async () => compositor && compositor.stop());

const CRITICAL = /Gtk-(CRITICAL|WARNING)[^\n]*/;

// What the site's page sees of its window.
async function page() {
  const { result, error } = await site.run(
    "return {focus: document.hasFocus(), visibility: document.visibilityState, width: innerWidth, height: innerHeight};",
    { match: isTop(site.siteOrigin) });
  if (error) throw new Error(error);
  return result;
}
const untilPage = (what, pred, ms = 20000) => until(what, async () => { const p = await page(); return pred(p) && p; }, ms);

async function started(t0) {
  await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
  return untilPage("the window focused", (p) => p.focus);
}

// A second launch from the launcher, which covers the window and has the
// focus: it ends at once, and the window comes forward focused.
async function launchBringsForward(launcher, what) {
  const t = Date.now();
  await launcher.click();
  assert.equal((await launcher.next("the second launch to end", (e) => e.event === "exited", t)).code, 0);
  await untilPage(what, (p) => p.focus && p.visibility === "visible");
}

describe("a second launch on Wayland", () => {
  for (const closeFirst of [false, true]) {
    const name = closeFirst ? "brings a closed window back" : "brings a covered window forward";
    test(`with no tray host, a launch from a launcher ${name}`, async () => {
      const home = onWayland(makeHome(), compositor);
      const entry = desktopEntry(home);
      const t0 = Date.now();
      await withShell([], async (shell) => {
        await started(t0);
        const launcher = await startLauncher(compositor, home, entry);
        try {
          await untilPage("the window to lose the focus to the launcher", (p) => !p.focus);
          if (closeFirst) {
            await launchBringsForward(launcher, "the covered window forward");
            // Closed with no tray host: minimized, and the launcher has the focus.
            const t = Date.now();
            await compositor.key("ctrl+w");
            await launcher.next("the launcher focused", (e) => e.event === "focused", t);
            await untilPage("the window to go", (p) => !p.focus);
          }
          await launchBringsForward(launcher, `the ${closeFirst ? "closed" : "covered"} window forward`);
        } finally {
          await launcher.stop();
        }
        assert.doesNotMatch(shell.out.stderr, CRITICAL);
      }, { home });
    });
  }

  test("the tray host's activation token brings a hidden window forward", async () => {
    const bus = await DesktopBus.start({ watcher: true });
    const home = onWayland(makeHome(), compositor);
    const entry = desktopEntry(home);
    const t0 = Date.now();
    try {
      await withShell([], async () => {
        const item = await findTrayItem(bus);
        await started(t0);
        const launcher = await startLauncher(compositor, home, entry, { tokenOnly: true });
        try {
          await untilPage("the window to lose the focus to the launcher", (p) => !p.focus);
          // The host's click: a token from the compositor for it, then Activate.
          const t = Date.now();
          await launcher.click();
          const { token } = await launcher.next("a token", (e) => e.event === "token", t);
          assert.ok(token, "the compositor gave the launcher no token");
          await bus.request("provide-token", { ...item, token });
          await bus.request("activate", { ...item, method: "Activate" });
          await untilPage("the window forward", (p) => p.focus);
        } finally {
          await launcher.stop();
        }
      }, { home });
    } finally {
      await bus.close();
    }
  });
});

describe("what the compositor and the desktop see", () => {
  test("the desktop entry's app id, a first window that fits the screen, and no GTK warning as tray watchers come and go", async () => {
    const bus = await DesktopBus.start({ watcher: true });
    const home = onWayland(makeHome(), compositor);
    home.env.WAYLAND_DEBUG = "client";
    const t0 = Date.now();
    try {
      await withShell([], async (shell) => {
        await findTrayItem(bus);
        await started(t0);
        await bus.close();  // the watcher goes: no XEmbed icon follows on Wayland
        const again = await DesktopBus.start({ watcher: true });
        await findTrayItem(again);
        await again.close();
        const sent = shell.out.stderr;
        assert.match(sent, /xdg_toplevel@\d+\.set_app_id\("com\.talvenkoquiz\.desktop"\)/);
        // The window's geometry as the client sets it: title bar included, shadow not.
        const sizes = [...sent.matchAll(/xdg_surface@\d+\.set_window_geometry\(-?\d+, -?\d+, (\d+), (\d+)\)/g)]
          .map((m) => ({ width: +m[1], height: +m[2] }));
        assert.ok(sizes.length > 0, "no window geometry was sent");
        const largest = sizes.reduce((a, b) => (b.width * b.height > a.width * a.height ? b : a));
        assert.ok(largest.width <= SCREEN.width && largest.height <= SCREEN.height,
          `the window is ${largest.width} x ${largest.height} on a ${SCREEN.width} x ${SCREEN.height} screen`);
        assert.doesNotMatch(sent, CRITICAL);
      }, { home });
    } finally {
      await bus.close();
    }
  });

  test("on X11 the window's class is the desktop entry's StartupWMClass", async () => {
    const entry = fs.readFileSync(path.join(repo, "packaging/com.talvenkoquiz.desktop.desktop"), "utf8");
    const wmClass = entry.match(/^StartupWMClass=(.*)$/m)[1];
    await withShell([], async (shell) => {
      const win = await mainWindow(shell.pid);
      const { stdout } = await execFileP("xprop", ["-id", win, "WM_CLASS"]);
      assert.match(stdout, new RegExp(`= "com\\.talvenkoquiz\\.desktop", "${wmClass}"`));
    });
  });
});

describe("the global shortcut where no program may grab keys", () => {
  const cases = [
    { name: "on Wayland", env: (home) => onWayland(home, compositor) },
    // Xwayland in a Wayland session: the X display of the file, with the compositor's socket named.
    { name: "under Xwayland", env: (home) => Object.assign(home.env, { WAYLAND_DISPLAY: compositor.socket }) && home },
  ];
  for (const c of cases) {
    test(`${c.name}, the portal binds the setting's chord and its Activated toggles the window`, async () => {
      const bus = await DesktopBus.start({ portal: true });
      const home = c.env(makeHome());
      const t0 = Date.now();
      try {
        await withShell([], async (shell) => {
          await started(t0);
          const bind = await bus.waitEvent((e) => e.event === "portal" && e.method === "BindShortcuts", 20000, "BindShortcuts");
          const [, shortcuts] = bind.args;
          assert.deepEqual(shortcuts.map(([id, props]) => [id, props.preferred_trigger]), [["toggle-window", "CTRL+SHIFT+y"]]);
          await bus.request("portal-activate", { shortcut: "toggle-window" });
          await untilPage("the window hidden", (p) => p.visibility === "hidden");
          await bus.request("portal-activate", { shortcut: "toggle-window" });
          await untilPage("the window shown", (p) => p.visibility === "visible");
          assert.doesNotMatch(shell.out.stderr, /登録できなかった/);
        }, { home });
      } finally {
        await bus.close();
      }
    });
  }

  test("with no portal, one line says the shortcut is not bound, and no key is grabbed", async () => {
    const home = onWayland(makeHome(), compositor);
    const t0 = Date.now();
    await withShell([], async (shell) => {
      await started(t0);
      const lines = shell.out.stderr.split("\n").filter((l) => l.includes("全体キー"));
      assert.equal(lines.length, 1, shell.out.stderr);
      assert.match(lines[0], /^\[tvk\] 全体キー CmdOrCtrl\+Shift\+Y を登録できなかった: .*talvenko-desktop/);
    }, { home });
  });
});

describe("the window state on Wayland", () => {
  test("a run that ends in mini mode saves the size from before it, and no position", async () => {
    const home = onWayland(makeHome(), compositor);
    const stateFile = path.join(home.configDir, ".window-state.json");
    const saved = { width: 1000, height: 700, x: 120, y: 90, maximized: false, visible: true, decorated: true, fullscreen: false };
    fs.mkdirSync(home.configDir, { recursive: true });
    fs.writeFileSync(stateFile, JSON.stringify({ main: saved }));
    try {
      let t0 = Date.now();
      await withShell([], async (shell) => {
        const before = await started(t0);
        assert.equal(before.width, saved.width);
        await compositor.key("ctrl+shift+m");
        await untilPage("the mini window", (p) => p.width === 440);
        await compositor.key("ctrl+q");
        assert.equal((await shell.exited).code, 0);
      }, { home, keepHome: true });
      assert.deepEqual(JSON.parse(fs.readFileSync(stateFile, "utf8")).main, saved);

      t0 = Date.now();
      await withShell([], async () => {
        const next = await started(t0);
        assert.equal(next.width, saved.width);
      }, { home, keepHome: true });
    } finally {
      await home.cleanup();
    }
  });
});
