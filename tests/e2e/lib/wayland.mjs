// A Wayland session for end-to-end tests: mutter as a nested Wayland
// compositor in the file's X server (its monitor is the X window mutter
// opens), the program started as a Wayland client of it, and a GTK program
// of the tests that starts things as a desktop's launcher does. Input goes
// in as X events to mutter's window, which mutter hands on as real Wayland
// input, so clicks carry the serials that activation tokens need.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { repo, shellBinary, sleep, until, xdotool } from "./harness.mjs";

export const SCREEN = { width: 1440, height: 900 };

export async function startCompositor() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tvk-wayland-"));
  fs.chmodSync(dir, 0o700);
  const socket = path.join(dir, "wayland-tvk");
  let log = "";
  const child = spawn("mutter", ["--nested", "--wayland", "--no-x11", `--wayland-display=${socket}`], {
    // No window animations: a window mutter is still shrinking away after a
    // minimize (250 ms, longer on a loaded machine) takes the pointer, and
    // clicks meant for what is behind it. The setting of the desktop
    // (enable-animations) does not reach mutter's own effects.
    env: {
      ...process.env, XDG_RUNTIME_DIR: dir, MUTTER_DEBUG_DUMMY_MODE_SPECS: `${SCREEN.width}x${SCREEN.height}`,
      MUTTER_DEBUG_DISABLE_ANIMATIONS: "1",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  child.stderr.on("data", (c) => (log += c));
  const exited = new Promise((r) => child.on("exit", r));
  await until("mutter's Wayland socket", () => fs.existsSync(socket), 30000).catch((e) => {
    e.message += `\n--- mutter ---\n${log.slice(-3000)}`;
    throw e;
  });
  const win = await until("mutter's window", async () => {
    try { return (await xdotool("search", "--onlyvisible", "--pid", String(child.pid))).split("\n")[0]; } catch { return null; }
  }, 30000);
  return {
    socket,
    win,
    log: () => log,
    // The pointer into the compositor's screen at (x, y) from outside it
    // (the X screen is larger), so that whatever surface is there gets it as
    // it enters.
    async enter(x, y) {
      await xdotool("mousemove", "--window", win, String(SCREEN.width + 10), String(SCREEN.height + 10));
      await xdotool("mousemove", "--window", win, String(x), String(y));
    },
    async press() {
      await xdotool("click", "1");
    },
    // Keys go to the window that has the compositor's keyboard focus.
    async key(...keys) {
      await xdotool("mousemove", "--window", win, "5", "5");
      await xdotool("key", ...keys);
    },
    async stop() {
      child.kill("SIGTERM");
      await Promise.race([exited, sleep(5000)]);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The home's environment for a native Wayland client of `compositor`: no X
// display at all.
export function onWayland(home, compositor) {
  delete home.env.DISPLAY;
  home.env.GDK_BACKEND = "wayland";
  home.env.WAYLAND_DISPLAY = compositor.socket;
  return home;
}

// The program's desktop entry in the home, as an installed one would start it.
export function desktopEntry(home) {
  const file = path.join(home.dirs.XDG_DATA_HOME, "applications", "com.talvenkoquiz.desktop.desktop");
  fs.writeFileSync(file, `[Desktop Entry]\nType=Application\nName=Talvenko\nExec=${shellBinary}\nStartupNotify=true\n`);
  return file;
}

const launcherTool = path.join(repo, "tests/e2e/tools/wl_launcher.py");

// The launcher on the compositor, covering its screen; `events` are its
// reports (see tools/wl_launcher.py).
export async function startLauncher(compositor, home, entry, { tokenOnly = false } = {}) {
  const args = [launcherTool, entry];
  if (tokenOnly) args.push("--token-only");
  const child = spawn("/usr/bin/python3", args, { env: home.env, stdio: ["ignore", "pipe", "pipe"] });
  const events = [];
  let stderr = "";
  child.stderr.on("data", (c) => (stderr += c));
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    try { events.push({ ...JSON.parse(line), at: Date.now() }); } catch {}
  });
  const exited = new Promise((r) => child.on("exit", r));
  const launcher = {
    events,
    stderr: () => stderr,
    // The first report since `t0` that `pred` accepts.
    next(what, pred, t0 = 0, ms = 20000) {
      return until(`the launcher: ${what}`, () => events.find((e) => e.at >= t0 && pred(e)), ms).catch((e) => {
        e.message += `\n--- the launcher's reports ---\n${events.map((r) => JSON.stringify(r)).join("\n")}`;
        e.message += `\n--- the launcher's stderr ---\n${stderr.slice(-1500)}`;
        throw e;
      });
    },
    // A user's click in the middle of the launcher, made once the pointer
    // is over it.
    async click() {
      const t = Date.now();
      await compositor.enter(SCREEN.width / 2, SCREEN.height / 2);
      await launcher.next("the pointer over it", (e) => e.event === "entered", t);
      await compositor.press();
    },
    async stop() {
      child.kill("SIGTERM");
      await Promise.race([exited, sleep(3000)]);
    },
  };
  const ready = await launcher.next("ready", (e) => e.event === "ready");
  if (!ready.wayland) throw new Error("the launcher is not on Wayland");
  return launcher;
}
