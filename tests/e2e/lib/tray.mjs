// The tray as a test sees it: a StatusNotifierWatcher of the tests on the
// session bus (tools/desktop_bus.py), the shell's item on it, the item's
// dbusmenu menu, and clicking a menu item by the shell's id through the
// dbusmenu Event call. Also the desktop services the tray tests use: a
// recording FileManager1, a notification daemon and a window manager.
//
//   const bus = await DesktopBus.start({ watcher: true });
//   const item = await findTrayItem(bus);          // once the shell runs
//   await clickMenuItem(bus, item, "open-log");
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";

import { repo, sleep, until } from "./harness.mjs";

const busTool = path.join(repo, "tests/e2e/tools/desktop_bus.py");

export class DesktopBus {
  // watcher: be the tray host; fileManager: record FileManager1 calls;
  // portal: be the desktop portal's GlobalShortcuts.
  static async start({ watcher = false, fileManager = false, portal = false } = {}) {
    const args = [busTool];
    if (watcher) args.push("--watcher");
    if (fileManager) args.push("--file-manager");
    if (portal) args.push("--portal");
    const bus = new DesktopBus(spawn("/usr/bin/python3", args, { stdio: ["pipe", "pipe", "pipe"] }));
    await bus.waitEvent((e) => e.event === "ready", 10000, "the desktop bus helper");
    return bus;
  }

  constructor(child) {
    this.child = child;
    this.events = [];
    this.stderr = "";
    this.waiters = new Set();
    this.replies = new Map();
    this.nextId = 1;
    child.stderr.on("data", (c) => (this.stderr += c));
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      let msg;
      try { msg = JSON.parse(line); } catch { return; }
      if ("reply" in msg) {
        const r = this.replies.get(msg.reply);
        this.replies.delete(msg.reply);
        if (r) msg.error !== undefined ? r.reject(new Error(msg.error)) : r.resolve(msg.result);
        return;
      }
      msg.at = Date.now();
      this.events.push(msg);
      for (const w of [...this.waiters]) if (w.pred(msg)) { this.waiters.delete(w); clearTimeout(w.timer); w.resolve(msg); }
    });
    this.exited = new Promise((r) => child.on("exit", r));
  }

  // The first event (past or future) that satisfies `pred`.
  waitEvent(pred, ms = 20000, what = "bus event") {
    const hit = this.events.find(pred);
    if (hit) return Promise.resolve(hit);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      w.timer = setTimeout(() => {
        this.waiters.delete(w);
        reject(new Error(`timed out waiting for ${what}; stderr: ${this.stderr.slice(-2000)}`));
      }, ms);
      this.waiters.add(w);
    });
  }

  request(op, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.replies.set(id, { resolve, reject });
      this.child.stdin.write(JSON.stringify({ id, op, ...args }) + "\n");
    });
  }

  async close() {
    this.child.stdin.end();
    const r = await Promise.race([this.exited, sleep(3000).then(() => null)]);
    if (r === null) { this.child.kill("SIGKILL"); await this.exited; }
  }
}

// The shell's tray item once it has registered with the watcher.
export async function findTrayItem(bus, ms = 30000) {
  const e = await bus.waitEvent((x) => x.event === "registered", ms, "a tray item to register");
  return { service: e.service, path: e.path };
}

export function trayProperties(bus, item) {
  return bus.request("props", item);
}

// The item's menu as a tree: {dbusId, id (the shell's), label, type, enabled,
// toggleType, checked, children}. Labels lose dbusmenu's mnemonic doubling.
export async function trayMenu(bus, item) {
  const props = await trayProperties(bus, item);
  const { root } = await bus.request("layout", { service: item.service, path: props.Menu });
  const node = (n) => ({
    dbusId: n.id,
    id: n.props["x-tvk-id"] ?? null,
    label: n.props.label === undefined ? null : n.props.label.replaceAll("__", "_"),
    type: n.props.type ?? "standard",
    enabled: n.props.enabled ?? true,
    toggleType: n.props["toggle-type"] ?? null,
    checked: n.props["toggle-state"] === 1,
    children: n.children.map(node),
  });
  return { menuPath: props.Menu, items: node(root).children };
}

// Every node of a menu tree, depth first.
export function menuNodes(items) {
  return items.flatMap((n) => [n, ...menuNodes(n.children)]);
}

export async function menuItem(bus, item, id) {
  const menu = await trayMenu(bus, item);
  const found = menuNodes(menu.items).find((n) => n.id === id);
  if (!found) throw new Error(`no tray menu item ${id}`);
  return { ...found, menuPath: menu.menuPath };
}

// Clicks the tray menu item with the shell's id `id`, as a host does.
export async function clickMenuItem(bus, item, id) {
  const node = await menuItem(bus, item, id);
  await bus.request("event", { service: item.service, path: node.menuPath, item: node.dbusId, name: "clicked" });
}

// The primary click on the icon ("SecondaryActivate" for the middle one).
export function activateTray(bus, item, method = "Activate") {
  return bus.request("activate", { ...item, method });
}

// A notification daemon on the test's bus that records every call
// (python3-dbusmock's template); stop() ends it. `capabilities` (a
// space-separated list) replaces the template's own, which read markup.
export async function startNotificationDaemon(bus, { capabilities } = {}) {
  const args = ["-m", "dbusmock", "--template", "notification_daemon"];
  if (capabilities !== undefined) args.push("-p", JSON.stringify({ capabilities }));
  const child = spawn("/usr/bin/python3", args, { stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (c) => (stderr += c));
  const exited = new Promise((r) => child.on("exit", r));
  await until("the notification daemon", () => bus.request("has-owner", { name: "org.freedesktop.Notifications" }), 15000)
    .catch((e) => { e.message += `\n${stderr}`; throw e; });
  return {
    // The Notify calls so far: {appName, replacesId, icon, summary, body, actions, hints, timeout}.
    async notifications() {
      const calls = await bus.request("mock-calls", { service: "org.freedesktop.Notifications", path: "/org/freedesktop/Notifications" });
      return calls.filter((c) => c.method === "Notify").map(({ args: a }) => ({
        appName: a[0], replacesId: a[1], icon: a[2], summary: a[3], body: a[4], actions: a[5], hints: a[6], timeout: a[7],
      }));
    },
    // The user clicks notification `id` (the daemon counts from 1).
    click(id) {
      return bus.request("mock-signal", { service: "org.freedesktop.Notifications", path: "/org/freedesktop/Notifications",
        interface: "org.freedesktop.Notifications", name: "ActionInvoked", args: [["u", id], ["s", "default"]] });
    },
    async stop() { child.kill("SIGTERM"); await exited; },
  };
}

// openbox on the test's display, so that focus, minimising, keep-above and
// full screen are a real window manager's.
export async function startWindowManager() {
  const child = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  const exited = new Promise((r) => child.on("exit", r));
  await sleep(300);
  return { async stop() { child.kill("SIGTERM"); await Promise.race([exited, sleep(3000)]); } };
}

// An accessibility bus of the test's own with its registry, for AT-SPI
// clients: hand `env` (AT_SPI_BUS_ADDRESS) to the program and to the client.
// One of the session's own would outlive the home folder it was started in.
export async function startAccessibilityBus(dir) {
  const socket = path.join(dir, "a11y-bus");
  const daemon = spawn("dbus-daemon", ["--config-file=/usr/share/defaults/at-spi2/accessibility.conf", "--nofork",
    "--print-address=1", `--address=unix:path=${socket}`], { stdio: ["ignore", "pipe", "inherit"] });
  const address = await new Promise((resolve, reject) => {
    readline.createInterface({ input: daemon.stdout }).once("line", resolve);
    daemon.once("exit", () => reject(new Error("the accessibility bus did not start")));
  });
  const env = { AT_SPI_BUS_ADDRESS: address };
  const registry = spawn("/usr/libexec/at-spi2-registryd", [], { env: { ...process.env, ...env }, stdio: "ignore" });
  await sleep(300);
  const stop = async (child) => {
    const gone = new Promise((r) => child.on("exit", r));
    child.kill("SIGTERM");
    await Promise.race([gone, sleep(3000)]);
  };
  return { env, async stop() { await stop(registry); await stop(daemon); } };
}
