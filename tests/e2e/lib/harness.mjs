// Starts the real program in a private home with temporary XDG folders and a
// fake default browser, and looks at its windows through xdotool.
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

export const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../..");
export const shellBinary = process.env.TVK_SHELL_BINARY || path.join(repo, "build/test/talvenko-desktop");
export const certDir = process.env.TVK_CERT_DIR || path.join(repo, "build/dev-cert");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Deadlines here and in the stand-in are on the monotonic clock: a step of the
// wall clock must not end every wait in progress at once.
export async function until(what, fn, ms = 15000, every = 100) {
  const deadline = performance.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (performance.now() > deadline) throw new Error(`timed out: ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(every);
  }
}

// Connections refused so far in this network namespace (TCP's failed
// attempts, IPv4 and IPv6 together): while the site is down, the only way to
// see that the program has tried it.
export function refusedConnections() {
  const lines = fs.readFileSync("/proc/net/snmp", "utf8").split("\n").filter((l) => l.startsWith("Tcp:"));
  const names = lines[0].split(/\s+/), values = lines[1].split(/\s+/);
  return Number(values[names.indexOf("AttemptFails")]);
}

// A private home: XDG folders and a fake browser that records what it is given.
export function makeHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "tvk-e2e-"));
  const dirs = {
    HOME: path.join(root, "home"),
    XDG_CONFIG_HOME: path.join(root, "config"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_CACHE_HOME: path.join(root, "cache"),
    XDG_STATE_HOME: path.join(root, "state"),
    XDG_RUNTIME_DIR: path.join(root, "runtime"),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  fs.chmodSync(dirs.XDG_RUNTIME_DIR, 0o700);
  const opened = path.join(root, "opened.txt");
  const recorder = path.join(root, "fake-browser.sh");
  fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const apps = path.join(dirs.XDG_DATA_HOME, "applications");
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(
    path.join(apps, "tvk-fake-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=${recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n`,
  );
  fs.writeFileSync(
    path.join(dirs.XDG_CONFIG_HOME, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=tvk-fake-browser.desktop\nx-scheme-handler/https=tvk-fake-browser.desktop\nx-scheme-handler/mailto=tvk-fake-browser.desktop\n",
  );
  const env = {
    ...process.env,
    ...dirs,
    XDG_DATA_DIRS: `${dirs.XDG_DATA_HOME}:/usr/share`,
    WEBKIT_DISABLE_COMPOSITING_MODE: "1",
    GDK_BACKEND: "x11",
    NO_AT_BRIDGE: "1",
    ASAN_OPTIONS: "detect_leaks=0:abort_on_error=0",
    UBSAN_OPTIONS: `print_stacktrace=1:halt_on_error=1:suppressions=${path.join(repo, "tests/ubsan.supp")}`,
  };
  return {
    root,
    env,
    dirs,
    configDir: path.join(dirs.XDG_CONFIG_HOME, "com.talvenkoquiz.desktop"),
    opened: () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").split("\n").filter(Boolean) : []),
    ended: (ms) => homeEnded(dirs.HOME, ms),
    // Only once nothing runs in the home: a web process still ending writes
    // to its cache while the folder goes.
    cleanup: async () => {
      await homeEnded(dirs.HOME);
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// The processes running with this home in their environment: the shell,
// its web processes and what they started, also once the shell has gone
// and they belong to init.
function processesOf(homeDir) {
  const entry = `HOME=${homeDir}`;
  const out = [];
  for (const pid of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(entry))
        out.push(`${pid} ${fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim()}`);
    } catch {}
  }
  return out;
}

async function homeEnded(homeDir, ms = 10000) {
  let left = [];
  await until("the home's processes to end", () => (left = processesOf(homeDir)).length === 0, ms).catch((e) => {
    e.message += `: ${left.join(", ")}`;
    throw e;
  });
}

// The first line of a report of the test builds' sanitizers.
export const SANITIZER_REPORT = /(ERROR: AddressSanitizer|runtime error:)[^\n]*/;

// Starts the program (another build of it: `binary`); the returned handle
// records its output.
export function launch(home, args = [], { cwd, binary = shellBinary } = {}) {
  const child = spawn(binary, args, { env: home.env, cwd: cwd || home.dirs.HOME, stdio: ["ignore", "pipe", "pipe"] });
  const out = { stdout: "", stderr: "" };
  child.stdout.on("data", (c) => (out.stdout += c));
  child.stderr.on("data", (c) => (out.stderr += c));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return {
    child,
    out,
    exited,
    pid: child.pid,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGTERM");
      let r = await Promise.race([exited, sleep(5000).then(() => null)]);
      // A sanitizer report being written (its stacks symbolized, slow on a
      // loaded machine) is let finish: cut off, it says nothing.
      if (!r && SANITIZER_REPORT.test(out.stderr)) r = await Promise.race([exited, sleep(60000).then(() => null)]);
      if (!r) { child.kill("SIGKILL"); await exited; }
    },
  };
}

// A call that the X server does not answer (now and then it stops reading
// new clients' setup) fails after 20 s instead of hanging the test file
// until CTest's timeout.
export async function xdotool(...args) {
  const { stdout } = await run("xdotool", args, { env: process.env, timeout: 20000 });
  return stdout.trim();
}

// X windows of a process whose title matches, optionally only mapped ones.
export async function windowsOf(pid, { name = ".", visibleOnly = false } = {}) {
  const args = ["search", "--all"];
  if (visibleOnly) args.push("--onlyvisible");
  args.push("--pid", String(pid), "--name", name);
  try {
    return (await xdotool(...args)).split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

export async function geometry(id) {
  const text = await xdotool("getwindowgeometry", "--shell", id);
  const g = Object.fromEntries(text.split("\n").map((l) => l.split("=")));
  return { x: +g.X, y: +g.Y, width: +g.WIDTH, height: +g.HEIGHT };
}

export async function windowName(id) {
  return xdotool("getwindowname", id);
}

export async function activeWindow() {
  try { return await xdotool("getactivewindow"); } catch { return null; }
}

export async function focusedWindow() {
  try { return await xdotool("getwindowfocus"); } catch { return null; }
}

// How many pixels of a window are the icon's navy ground (1, 37, 102).
export async function navyPixels(win) {
  const { stdout } = await run("sh", ["-c", `import -window ${win} png:- | convert png:- -format %c histogram:info:-`], { maxBuffer: 64 << 20 });
  let n = 0;
  for (const line of stdout.split("\n")) {
    const m = line.match(/^\s*(\d+):\s*\(\s*(\d+),\s*(\d+),\s*(\d+)/);
    if (m && Math.abs(m[2] - 1) + Math.abs(m[3] - 37) + Math.abs(m[4] - 102) < 24) n += Number(m[1]);
  }
  return n;
}

// Processes whose parent is `pid` (the web engine's helpers among them).
export function childPids(pid) {
  const out = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {}
  }
  return out;
}

// Children, grandchildren and so on of `pid`.
export function descendants(pid) {
  const out = [];
  const stack = [pid];
  while (stack.length) {
    const p = stack.pop();
    for (const c of childPids(p)) { out.push(c); stack.push(c); }
  }
  return out;
}

// For a failed test: the shell's processes with their state, and where the
// shell's main thread is (gdb, when installed), so that a start that never
// reached the site says what it was waiting for.
export async function processReport(pid) {
  const line = (p) => {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, "utf8");
      const state = stat.slice(stat.lastIndexOf(")") + 2).split(" ")[0];
      const wchan = fs.readFileSync(`/proc/${p}/wchan`, "utf8");
      return `${p} ${fs.readFileSync(`/proc/${p}/comm`, "utf8").trim()} ${state} ${wchan}`;
    } catch { return `${p} gone`; }
  };
  let out = [pid, ...descendants(pid)].map(line).join("\n");
  // Every client of the X server with the bytes it has sent and the server
  // has not read: a setup left unread shows a server that stopped serving
  // new clients, and who else was connected then.
  try {
    const { stdout } = await run("ss", ["-xpn"], { timeout: 10000 });
    const rows = stdout.split("\n").map((l) => l.trim().split(/\s+/));
    const server = rows.filter((r) => r[1] === "ESTAB" && r[4] && r[4].includes(".X11-unix/"));
    const owner = new Map(rows.filter((r) => r[4] === "*").map((r) => [r[5], (r[8] || "").replace(/^users:/, "")]));
    out += "\n--- X clients (server unread bytes, client) ---\n" +
      server.map((r) => `${r[2]} ${owner.get(r[7]) || "peer " + r[7]}`).join("\n");
  } catch {}
  if (processAlive(pid)) {
    try {
      const { stdout } = await run("gdb", ["-q", "-batch", "-p", String(pid), "-ex", "bt 30"], { timeout: 30000 });
      out += "\n" + stdout.split("\n").filter((l) => l.startsWith("#")).join("\n");
    } catch {}
  }
  return out;
}

export function processAlive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}
