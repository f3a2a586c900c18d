// The main window on a real window manager: its geometry across runs, mini
// mode from every window state, and the history keys and mouse buttons.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { geometry, makeHome, repo, until, windowsOf, xdotool } from "./lib/harness.mjs";
import { TITLE, isTop, mainWindow, onClick, topLoad, useStandin, withShell } from "./lib/shell_fixture.mjs";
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
      await home.cleanup();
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
      await home.cleanup();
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

// A region of a window as PNG bytes, straight from the X server.
async function shot(win, { x, y, width, height }) {
  const { stdout } = await execFileP("import", ["-window", win, "-crop", `${width}x${height}+${x}+${y}`, "+repage", "png:-"],
    { encoding: "buffer", maxBuffer: 64 << 20 });
  return stdout;
}

// "count: (r,g,b..." lines of a picture's histogram.
async function colours(png) {
  const child = execFile("convert", ["png:-", "-format", "%c", "histogram:info:-"], { maxBuffer: 64 << 20 });
  const out = new Promise((ok, bad) => { let s = ""; child.stdout.on("data", (c) => (s += c)); child.on("close", () => ok(s)); child.on("error", bad); });
  child.stdin.end(png);
  const list = [];
  for (const line of (await out).split("\n")) {
    const m = line.match(/^\s*(\d+):\s*\(\s*([\d.]+),\s*([\d.]+),\s*([\d.]+)/);
    if (m) list.push({ n: +m[1], rgb: [+m[2], +m[3], +m[4]] });
  }
  return list.sort((a, b) => b.n - a.n);
}

// WCAG's relative luminance and contrast ratio.
const luminance = (rgb) => {
  const [r, g, b] = rgb.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const contrast = (a, b) => { const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x); return (hi + 0.05) / (lo + 0.05); };

async function differingPixels(a, b) {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || "/tmp", "tvk-shot-"));
  try {
    fs.writeFileSync(path.join(dir, "a.png"), a);
    fs.writeFileSync(path.join(dir, "b.png"), b);
    // compare exits 1 when the pictures differ; the count is on stderr.
    const r = await execFileP("compare", ["-metric", "AE", path.join(dir, "a.png"), path.join(dir, "b.png"), "null:"]).catch((e) => e);
    return Number(String(r.stderr).trim().split(/\s/)[0]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

describe("the window's look", () => {
  const themes = ["Adwaita", "Adwaita:dark", "HighContrast"];
  for (const theme of themes) {
    test(`the menu bar's labels can be read under ${theme}`, async () => {
      const home = makeHome();
      home.env.GTK_THEME = theme;
      const t0 = Date.now();
      await withShell([], async (shell) => {
        await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
        const win = await mainWindow(shell.pid);
        const g = await geometry(win);
        // The bar's middle rows across its labels: the ground is the most
        // common colour, the labels' the one that stands out most from it.
        const list = await colours(await shot(win, { x: 0, y: 4, width: Math.min(g.width, 600), height: 14 }));
        const ground = list[0].rgb;
        const ink = list.filter((c) => c.n >= 8).map((c) => contrast(c.rgb, ground)).sort((a, b) => b - a)[0];
        assert.ok(ink >= 4.5, `labels on ${ground} reach a contrast of ${ink.toFixed(2)} only`);
      }, { home });
    });
  }

  test("the page is whole again after the menus and the menu bar's keyboard mode close", async () => {
    const home = makeHome();
    // The composited mode users get: the other tests run without it.
    delete home.env.WEBKIT_DISABLE_COMPOSITING_MODE;
    // Scroll bars that stay drawn: an overlay bar fades out on a timer of its
    // own and would differ between any two pictures taken a second apart.
    home.env.GTK_OVERLAY_SCROLLING = "0";
    const t0 = Date.now();
    await withShell([], async (shell) => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      const win = await mainWindow(shell.pid);
      await xdotool("windowactivate", "--sync", win);
      await xdotool("mousemove", "--window", win, "20", "12");
      const g = await geometry(win);
      const page = { x: 0, y: 40, width: g.width, height: g.height - 40 };
      // Drawn and settled: two pictures in a row agree, and show the page.
      const before = await until("the page drawn", async () => {
        const a = await shot(win, page);
        await new Promise((r) => setTimeout(r, 500));
        const b = await shot(win, page);
        return (await differingPixels(a, b)) === 0 && (await colours(b)).length > 2 && b;
      }, 30000, 200);
      // Each top-level menu opened from the keyboard (F10 opens the first)
      // and closed with Escape; the pointer stays on the menu bar.
      for (let i = 0; i < 7; i++) {
        await xdotool("key", "F10");
        for (let j = 0; j < i; j++) await xdotool("key", "Right");
        await new Promise((r) => setTimeout(r, 300));
        await xdotool("key", "Escape");
        await xdotool("key", "Escape");
      }
      await new Promise((r) => setTimeout(r, 1500));
      const after = await shot(win, page);
      if (process.env.TVK_SHOTS) { fs.writeFileSync(process.env.TVK_SHOTS + "-before.png", before); fs.writeFileSync(process.env.TVK_SHOTS + "-after.png", after); }
      assert.equal(await differingPixels(before, after), 0);
    }, { home });
  });

  // The 256 px picture is in the set too, but GTK 3 leaves out of the X
  // property what would not fit one plain X request (256 x 256 alone does not).
  test("the window offers its icon at every size from 16 to 128 pixels", async () => {
    const t0 = Date.now();
    await withShell([], async (shell) => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      const win = await mainWindow(shell.pid);
      const { stdout } = await execFileP("xprop", ["-id", win, "_NET_WM_ICON"], { maxBuffer: 64 << 20 });
      const sizes = [...stdout.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`);
      assert.deepEqual(sizes.sort((a, b) => parseInt(a) - parseInt(b)), ["16x16", "32x32", "48x48", "64x64", "128x128"]);
    });
  });
});

describe("preview windows", () => {
  const PREVIEW = "^画像のプレビュー$";
  const cases = [
    { name: "a small image", width: 300, height: 200, key: "Escape" },
    // Xvfb's screen is 1920 x 1080: at most 90 % of it, the shape kept.
    { name: "an image larger than the screen", width: 4000, height: 2000, key: "ctrl+w", fit: 1728 / 4000 },
  ];
  for (const c of cases) {
    test(`${c.name}: sized to it, centred on the main window, closed by ${c.key}`, async () => {
      const t0 = Date.now();
      await withShell([], async (shell) => {
        await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
        const main = await mainWindow(shell.pid);
        await onClick(site, shell.pid, isTop(site.siteOrigin), `() => {
          const canvas = document.createElement("canvas");
          canvas.width = ${c.width}; canvas.height = ${c.height};
          const ctx = canvas.getContext("2d"); ctx.fillStyle = "#c33"; ctx.fillRect(0, 0, ${c.width}, ${c.height});
          window.open(canvas.toDataURL("image/png"));
        }`);
        const preview = await until("the preview", async () => (await windowsOf(shell.pid, { name: PREVIEW, visibleOnly: true }))[0]);
        const fit = c.fit ?? 1;
        const want = { width: Math.round(c.width * fit), height: Math.round(c.height * fit) };
        const g = await until("the preview's size", async () => {
          const p = await geometry(preview);
          return Math.abs(p.width - want.width) <= 1 && Math.abs(p.height - want.height) <= 1 && p;
        }, 10000).catch(async (e) => { e.message += ` (${JSON.stringify(await geometry(preview))}, wanted ${JSON.stringify(want)})`; throw e; });
        const m = await geometry(main);
        const centre = (r) => [r.x + r.width / 2, r.y + r.height / 2];
        const [[px, py], [mx, my]] = [centre(g), centre(m)];
        // The window manager's frame shifts a window by its title bar.
        assert.ok(Math.abs(px - mx) <= 8 && Math.abs(py - my) <= 40, `preview centred at ${px},${py}, main at ${mx},${my}`);

        await xdotool("windowactivate", "--sync", preview);
        await xdotool("key", "--clearmodifiers", c.key);
        await until("the preview closed", async () => (await windowsOf(shell.pid, { name: PREVIEW, visibleOnly: true })).length === 0, 10000);
        assert.ok((await windowsOf(shell.pid, { name: `^${TITLE}$`, visibleOnly: true })).includes(main), "the main window stays");
      });
    });
  }
});
