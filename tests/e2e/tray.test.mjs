// The tray and the menu bar of the real program: the StatusNotifierItem on
// the test's session bus with its dbusmenu menu, the XEmbed icon where no
// watcher is, menu-item clicks, and what the items do.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { geometry, launch, makeHome, processAlive, repo, sleep, until, windowsOf, xdotool } from "./lib/harness.mjs";
import { TITLE, mainWindow, topLoad, useStandin, withShell } from "./lib/shell_fixture.mjs";
import { DesktopBus, activateTray, clickMenuItem, findTrayItem, menuItem, startAccessibilityBus, startNotificationDaemon, startWindowManager, trayMenu, trayProperties } from "./lib/tray.mjs";

const execFileP = promisify(execFile);
const site = useStandin();
let wm;
before(async () => { wm = await startWindowManager(); });
after(async () => wm && wm.stop());

const visibleMain = async (pid) => (await windowsOf(pid, { name: `^${TITLE}$`, visibleOnly: true })).length > 0;

// The tests' XEmbed tray on the display, with when icons docked and left
// (performance.now() times: pass it times from the same clock).
function startXembedTray() {
  const tool = process.env.TVK_XEMBED_TRAY || path.join(repo, "build/test/tests/e2e/xembed_tray");
  const child = spawn(tool, [], { stdio: ["ignore", "pipe", "inherit"] });
  const docked = [];
  const undocked = [];
  readline.createInterface({ input: child.stdout }).on("line", (l) => {
    if (l.startsWith("docked ")) docked.push(performance.now());
    if (l.startsWith("undocked ")) undocked.push(performance.now());
  });
  return {
    dockedSince: (t) => docked.some((at) => at >= t),
    undockedSince: (t) => undocked.some((at) => at >= t),
    // GTK may dock a first plug and replace it at once: the icon is in
    // place once nothing has changed for a second.
    settled: (t) => {
      const last = Math.max(0, ...docked, ...undocked);
      return docked.some((at) => at >= t) && performance.now() - last > 1000;
    },
    stop: () => child.kill("SIGTERM"),
  };
}

// The ICCCM state the window manager gives the window (Normal, Iconic), if any.
async function wmState(win) {
  const { stdout } = await execFileP("xprop", ["-id", win, "WM_STATE"]);
  return stdout.match(/window state: (\w+)/)?.[1] ?? null;
}

// The tray menu as "id label" lines, submenus' rows indented.
function rows(items, indent = "") {
  return items.flatMap((n) => {
    const line = n.type === "separator" ? `${indent}---` : `${indent}${n.id ?? "sub"} ${n.label}${n.toggleType ? (n.checked ? " [x]" : " [ ]") : ""}${n.enabled ? "" : " (disabled)"}`;
    return [line, ...rows(n.children, indent + "  ")];
  });
}

const TRAY_ROWS = [
  "status 進捗を取得できません（更新待ち） (disabled)",
  "---",
  "show 窓を出す",
  "open-quiz 問題集を開く",
  "open-log 勉強ログを開く",
  "open-plan 勉強計画を開く",
  "---",
  "sub リマインド通知",
  "  remind-0 オフ [x]",
  "  remind-1 1時間ごと（目安に届いていない日だけ） [ ]",
  "  remind-3 3時間ごと（目安に届いていない日だけ） [ ]",
  "  ---",
  "  notify-test 通知を試す",
  "autostart ログイン時に起動（トレイに常駐） [ ]",
  "mini 小窓モード（常に手前） [ ]",
  "sub データ",
  "  data-backup 今すぐバックアップ",
  "  sub バックアップから戻す",
  "  ---",
  "  data-export バックアップを書き出す…",
  "  data-import 書き出したデータを読み込む（移行）…",
  "  ---",
  "  data-reveal バックアップの保存先を開く",
  "  auth-trace ログイン診断の記録を開く",
  "---",
  "quit 終了",
];

describe("tray", () => {
  test("registers its item with the watcher; the menu, Activate and menu clicks work", async () => {
    let bus = await DesktopBus.start({ watcher: true });
    try {
      const t0 = Date.now();
      await withShell(["--hidden"], async (shell, home) => {
        const item = await findTrayItem(bus);
        const props = await trayProperties(bus, item);
        assert.equal(props.ItemIsMenu, false);
        assert.equal(props.Id, "com.talvenkoquiz.desktop");
        assert.equal(props.Status, "Active");
        assert.equal(props.IconPixmap.length, 1);
        const [w, h, argb] = props.IconPixmap[0];
        assert.deepEqual([w, h, argb.length], [32, 32, 32 * 32 * 4]);
        assert.equal(argb[0], 255, "opaque icon, alpha first");
        assert.equal(typeof props.Title, "string");

        const menu = await trayMenu(bus, item);
        // Restore submenus stay empty until the backups fill them.
        assert.deepEqual(rows(menu.items).filter((r) => !r.startsWith("    ")), TRAY_ROWS);

        // The left click shows the hidden window, and hides it once it is in front.
        await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
        assert.equal(await visibleMain(shell.pid), false);
        await activateTray(bus, item);
        await until("shown by the tray", () => visibleMain(shell.pid));
        await activateTray(bus, item);
        await until("hidden by the tray", async () => !(await visibleMain(shell.pid)));

        await clickMenuItem(bus, item, "show");
        await until("shown by 窓を出す", () => visibleMain(shell.pid));
        const t1 = Date.now();
        await clickMenuItem(bus, item, "open-log");
        await site.waitFor(topLoad(t1, site.siteOrigin, "/log"), 20000, "the log page");

        // A reminder choice is saved and marks the tray's items from what is stored.
        await clickMenuItem(bus, item, "remind-3");
        const settings = path.join(home.configDir, "settings.json");
        await until("settings.json to hold 3", () => fs.existsSync(settings) && JSON.parse(fs.readFileSync(settings, "utf8")).reminder_hours === 3);
        assert.equal((await menuItem(bus, item, "remind-3")).checked, true);
        assert.equal((await menuItem(bus, item, "remind-0")).checked, false);

        // One registration, although the watcher was there before the item's name.
        assert.equal(bus.events.filter((e) => e.event === "registered").length, 1);

        // A host that restarts gets the item again.
        await bus.close();
        bus = await DesktopBus.start({ watcher: true });
        const again = await findTrayItem(bus);
        assert.equal(again.service, item.service);

        await clickMenuItem(bus, again, "quit");
        assert.deepEqual(await shell.exited, { code: 0, signal: null });
      });
    } finally {
      await bus.close();
    }
  });

  test("without a watcher the icon docks in an XEmbed tray and its click toggles the window", async () => {
    const trayTool = process.env.TVK_XEMBED_TRAY || path.join(repo, "build/test/tests/e2e/xembed_tray");
    const tray = spawn(trayTool, [], { stdio: ["ignore", "pipe", "inherit"] });
    // GTK may dock a first plug and replace it at once: the icon is in
    // place once no new one has come for a second.
    let lastDock = 0;
    readline.createInterface({ input: tray.stdout }).on("line", (l) => { if (l.startsWith("docked ")) lastDock = performance.now(); });
    try {
      await withShell(["--hidden"], async (shell) => {
        await until("the icon to dock", () => lastDock && performance.now() - lastDock > 1000, 30000);
        assert.equal(await visibleMain(shell.pid), false);
        // The icon is docked at (8, 8) of the tray, at the screen's corner.
        await xdotool("mousemove", "14", "14");
        await xdotool("click", "1");
        await until("shown by the tray icon", () => visibleMain(shell.pid));
      });
    } finally {
      tray.kill("SIGTERM");
    }
  });
});

// The page's status function and a report, in the main window's site page.
const reportStatus = (goals) => site.run(`
  const d = new Date();
  const day = d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
  window.TvkDesktopStatus = () => ({ day, updatedAt: Date.now(), answers: 12, minutes: 30, plan: null, goalDone: null, goalTarget: null, goals: ${JSON.stringify(goals)} });
  return await TvkDesktop.refreshStatus();`, { match: (href, poll) => poll.top && href.startsWith(site.siteOrigin) });

const withSettings = (home, settings) => {
  fs.mkdirSync(home.configDir, { recursive: true });
  fs.writeFileSync(path.join(home.configDir, "settings.json"), JSON.stringify(settings));
  return home;
};

describe("tray hosts that come and go", () => {
  test("a watcher that comes later gets the item with its full menu; when it goes the XEmbed icon comes back", async () => {
    const tray = startXembedTray();
    let bus = null;
    try {
      const t0 = performance.now();
      await withShell(["--hidden"], async (shell) => {
        await until("the icon to dock", () => tray.settled(t0), 30000);
        // The panel starts 10 s after the shell.
        await sleep(Math.max(0, t0 + 10000 - performance.now()));
        const t1 = performance.now();
        bus = await DesktopBus.start({ watcher: true });
        const item = await findTrayItem(bus);
        await until("the XEmbed icon to leave", () => tray.undockedSince(t1));
        const menu = await trayMenu(bus, item);
        assert.deepEqual(rows(menu.items).filter((r) => !r.startsWith("    ")), TRAY_ROWS);
        // The shell's later updates reach this menu too.
        await clickMenuItem(bus, item, "remind-1");
        await until("1時間ごと checked in the item's menu", async () => (await menuItem(bus, item, "remind-1")).checked);
        assert.equal((await menuItem(bus, item, "remind-0")).checked, false);
        assert.equal(bus.events.filter((e) => e.event === "registered").length, 1);

        const t2 = performance.now();
        await bus.close();
        bus = null;
        await until("the XEmbed icon back", () => tray.settled(t2), 20000);
        assert.equal(await visibleMain(shell.pid), false);
        await xdotool("mousemove", "14", "14");
        await xdotool("click", "1");
        await until("shown by the XEmbed icon", () => visibleMain(shell.pid));
      });
    } finally {
      tray.stop();
      if (bus) await bus.close();
    }
  });

  test("a watcher that comes and goes 20 times in a row leaves the shell running, its icon docked in the XEmbed tray", async () => {
    const tray = startXembedTray();
    try {
      const t0 = performance.now();
      await withShell(["--hidden"], async (shell) => {
        await until("the icon to dock", () => tray.settled(t0), 30000);
        let last = 0;
        for (let i = 0; i < 20; i++) {
          const bus = await DesktopBus.start({ watcher: true });
          try {
            await findTrayItem(bus);
          } finally {
            last = performance.now();
            await bus.close();
          }
        }
        await until("the XEmbed icon back", () => tray.settled(last), 20000);
        assert.ok(processAlive(shell.pid), "the shell ended");
        await xdotool("mousemove", "14", "14");
        await xdotool("click", "1");
        await until("shown by the XEmbed icon", () => visibleMain(shell.pid));
        assert.doesNotMatch(shell.out.stderr, /unexpectedly destroyed|X Window System error/);
      });
    } finally {
      tray.stop();
    }
  });

  test("with no tray host closing minimizes the window; once a host has come, closing hides it", async () => {
    let tray = null;
    try {
      await withShell([], async (shell, home) => {
        const win = await mainWindow(shell.pid);
        await until("mapped", async () => (await wmState(win)) === "Normal");
        await execFileP(process.env.TVK_XCLOSE, [win]);
        await until("minimized", async () => (await wmState(win)) === "Iconic");
        assert.ok(processAlive(shell.pid));

        // A second launch brings it back; with an XEmbed tray the close hides.
        const second = launch(home, []);
        assert.ok(await Promise.race([second.exited, sleep(15000).then(() => null)]), "the second launch did not end");
        await until("shown again", async () => (await wmState(win)) === "Normal");
        const t1 = performance.now();
        tray = startXembedTray();
        await until("the icon to dock", () => tray.settled(t1), 30000);
        await execFileP(process.env.TVK_XCLOSE, [win]);
        await until("hidden", async () => !(await visibleMain(shell.pid)));
        assert.notEqual(await wmState(win), "Iconic");
      });
    } finally {
      if (tray) tray.stop();
    }
  });
});

// A hidden shell whose reminders come every 2 s, with a notification daemon
// of `capabilities` (the template's own when undefined); `fn` runs once the
// page has reported 3 of 10 done.
async function withReminders(capabilities, fn) {
  const bus = await DesktopBus.start({ watcher: true });
  const daemon = await startNotificationDaemon(bus, { capabilities });
  try {
    const t0 = Date.now();
    const home = withSettings(makeHome(), { reminder_hours: 1, quiet_from: 0, quiet_to: 0 });
    home.env.TVK_TEST_LOOP_TICK_SECS = "1";
    home.env.TVK_TEST_REMINDER_UNIT_SECS = "2";
    await withShell(["--hidden"], async (shell) => {
      const item = await findTrayItem(bus);
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      await reportStatus([{ kind: "solve", done: 3, target: 10 }]);
      await fn(shell, bus, item, daemon);
    }, { home });
  } finally {
    await daemon.stop();
    await bus.close();
  }
}

describe("study status and reminders", () => {
  test("the page's status shows in the tray's line, title, tooltip and badge; a navigation resets it", async () => {
    const bus = await DesktopBus.start({ watcher: true });
    try {
      const t0 = Date.now();
      await withShell(["--hidden"], async (shell) => {
        const item = await findTrayItem(bus);
        await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
        const waiting = "進捗を取得できません（更新待ち）";
        await until("the waiting tooltip", async () => (await trayProperties(bus, item)).ToolTip[2] === `タルベンコ問題集 — ${waiting}`);

        const t1 = Date.now();
        const r = await reportStatus([{ kind: "solve", done: 3, target: 10 }, { kind: "understand", done: 5, target: 5 }]);
        assert.equal(r.error, undefined);
        const line = "今日 12問・30分｜目安まであと7問";
        const props = await trayProperties(bus, item);
        assert.equal(props.Title, "あと7");
        assert.equal(props.XAyatanaLabel, "あと7");
        assert.equal(props.ToolTip[2], `タルベンコ問題集 — ${line}`);
        assert.equal((await menuItem(bus, item, "status")).label, line);
        const badge = await bus.waitEvent((e) => e.event === "launcher" && e.at >= t1 && e.props["count-visible"], 10000, "the badge");
        assert.equal(badge.props.count, 7);
        assert.equal(badge.uri, "application://com.talvenkoquiz.desktop.desktop");
        assert.ok(bus.events.some((e) => e.event === "item-signal" && e.member === "NewTitle" && e.at >= t1));

        const t2 = Date.now();
        await clickMenuItem(bus, item, "open-plan");
        await site.waitFor(topLoad(t2, site.siteOrigin, "/dashboard"), 20000, "the plan page");
        // The new page reports no status: the display waits again, whatever
        // the old page sent while it went.
        await bus.waitEvent((e) => e.event === "launcher" && e.at >= t2 && !e.props["count-visible"], 10000, "the badge to go");
        await until("the waiting line", async () => (await menuItem(bus, item, "status")).label === waiting);
        const reset = await trayProperties(bus, item);
        assert.equal(reset.Title, "タルベンコ問題集");
        assert.equal(reset.XAyatanaLabel, "");
      });
    } finally {
      await bus.close();
    }
  });

  test("without a tray host the badge still follows the status, over one bus connection", async () => {
    const bus = await DesktopBus.start();
    try {
      const t0 = Date.now();
      await withShell(["--hidden"], async () => {
        await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
        const badges = [];
        for (const [done, left] of [[3, 7], [5, 5], [6, 4]]) {
          const t = Date.now();
          assert.equal((await reportStatus([{ kind: "solve", done, target: 10 }])).error, undefined);
          badges.push(await bus.waitEvent((e) => e.event === "launcher" && e.at >= t && e.props.count === left, 10000, `the badge ${left}`));
        }
        assert.equal(new Set(badges.map((b) => b.sender)).size, 1, JSON.stringify(badges.map((b) => b.sender)));
      });
    } finally {
      await bus.close();
    }
  });

  test("reminders reach the notification daemon outside quiet hours; the test notification always", async () => {
    await withReminders(undefined, async (shell, bus, item, daemon) => {
      const goalTexts = ["今日の目安まで、あと7問。1問だけでも開いてみよう。", "勉強計画、今日はあと7問で目安に届きます。", "あと7問。いまの5分で進めておこう。"];
      const reminders = await until("two reminders", async () => {
        const n = (await daemon.notifications()).filter((x) => goalTexts.includes(x.body));
        return n.length >= 2 ? n : null;
      }, 20000);
      for (const n of reminders) assert.equal(n.summary, "タルベンコ問題集");
      // Consecutive reminders rotate the texts.
      assert.notEqual(reminders[0].body, reminders[1].body);

      // Reminders off: the loop goes on but nothing more is shown, except the test.
      await clickMenuItem(bus, item, "remind-0");
      const settled = (await daemon.notifications()).length;
      await clickMenuItem(bus, item, "notify-test");
      const all = await until("the test notification", async () => {
        const n = await daemon.notifications();
        return n.some((x) => x.body === "通知のテストです。このまま閉じてかまいません。") ? n : null;
      });
      await new Promise((r) => setTimeout(r, 3000));
      assert.equal((await daemon.notifications()).length, all.length);
      assert.ok(all.length <= settled + 2);
      // This daemon lists no "actions": nothing to click is offered.
      assert.deepEqual(all.map((n) => n.actions), all.map(() => []));
    });
  });
});

describe("notifications", () => {
  test("a click on a reminder or the test notification shows the window, where the daemon takes actions", async () => {
    await withReminders("body actions", async (shell, bus, item, daemon) => {
      const reminder = await until("a reminder", async () => (await daemon.notifications()).findIndex((n) => n.body.includes("7問")) + 1, 20000);
      await clickMenuItem(bus, item, "remind-0");
      await clickMenuItem(bus, item, "notify-test");
      const test = await until("the test notification", async () =>
        (await daemon.notifications()).findIndex((n) => n.body === "通知のテストです。このまま閉じてかまいません。") + 1);
      const shown = await daemon.notifications();
      for (const id of [reminder, test]) assert.deepEqual(shown[id - 1].actions, ["default", "窓を出す"]);
      for (const id of [reminder, test]) {
        assert.equal(await visibleMain(shell.pid), false);
        await daemon.click(id);
        await until("shown by the click", () => visibleMain(shell.pid));
        await execFileP(process.env.TVK_XCLOSE, [await mainWindow(shell.pid)]);
        await until("hidden again", async () => !(await visibleMain(shell.pid)));
      }
    });
  });

  // A study plan's name goes into a reminder's text: a daemon that reads
  // markup gets it escaped, one that does not gets it as it is.
  const plan = "A&B <C>";
  const cases = [
    { daemon: "reads markup", capabilities: undefined, body: "A&amp;B &lt;C&gt;、今日はあと7問で目安に届きます。" },
    { daemon: "reads plain text", capabilities: "body actions", body: "A&B <C>、今日はあと7問で目安に届きます。" },
  ];
  for (const c of cases) {
    test(`a reminder naming the plan reaches a daemon that ${c.daemon} whole`, async () => {
      const bus = await DesktopBus.start({ watcher: true });
      const daemon = await startNotificationDaemon(bus, { capabilities: c.capabilities });
      try {
        const t0 = Date.now();
        const home = withSettings(makeHome(), { reminder_hours: 1, quiet_from: 0, quiet_to: 0 });
        home.env.TVK_TEST_LOOP_TICK_SECS = "1";
        home.env.TVK_TEST_REMINDER_UNIT_SECS = "1";
        await withShell(["--hidden"], async () => {
          await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
          await site.run(`
            const d = new Date();
            const day = d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
            window.TvkDesktopStatus = () => ({ day, updatedAt: Date.now(), answers: 12, minutes: 30, plan: ${JSON.stringify(plan)}, goalDone: null, goalTarget: null, goals: [{ kind: "solve", done: 3, target: 10 }] });
            return await TvkDesktop.refreshStatus();`, { match: (href, poll) => poll.top && href.startsWith(site.siteOrigin) });
          const named = await until("a reminder naming the plan", async () => (await daemon.notifications()).find((n) => n.body.startsWith("A&")), 20000);
          assert.equal(named.body, c.body);
        }, { home });
      } finally {
        await daemon.stop();
        await bus.close();
      }
    });
  }
});

let a11yEnv = {};
async function atspi(...args) {
  const { stdout } = await execFileP("/usr/bin/python3", [path.join(repo, "tests/e2e/tools/atspi_menu.py"), "com.talvenkoquiz.desktop", ...args],
    { env: { ...process.env, ...a11yEnv } });
  return JSON.parse(stdout);
}

const checkedIn = (tree, names) => {
  let nodes = tree;
  let node;
  for (const n of names) { node = nodes.find((x) => x.name === n); nodes = node?.children ?? []; }
  return node?.checked;
};

async function windowState(win) {
  const { stdout } = await execFileP("xprop", ["-id", win, "_NET_WM_STATE"]);
  return stdout;
}

describe("menu bar", () => {
  test("its items are found and clicked through AT-SPI, and its checks follow the tray's", async () => {
    const bus = await DesktopBus.start({ watcher: true });
    const home = makeHome();
    const a11y = await startAccessibilityBus(home.root);
    a11yEnv = a11y.env;
    try {
      delete home.env.NO_AT_BRIDGE;
      Object.assign(home.env, a11y.env);
      const t0 = Date.now();
      await withShell([], async (shell) => {
        const item = await findTrayItem(bus);
        await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
        const tree = await atspi("tree");
        assert.deepEqual(tree.map((m) => m.name), ["タルベンコ問題集", "編集", "表示", "移動", "常駐", "データ", "ウインドウ"]);
        assert.deepEqual(tree[3].children.map((m) => m.name), ["問題集", "勉強ログ", "勉強計画", "ランキング", "マイページ", "戻る", "進む"]);
        // Back and forward show the keys a Linux user knows.
        assert.deepEqual(tree[3].children.slice(5).map((m) => m.keys.split(";").pop()), ["<Alt>Left", "<Alt>Right"]);
        const remind = ["常駐", "リマインド通知"];
        assert.equal(checkedIn(tree, [...remind, "オフ"]), true);

        const t1 = Date.now();
        await atspi("click", "移動", "勉強計画");
        await site.waitFor(topLoad(t1, site.siteOrigin, "/dashboard"), 20000, "the plan page");

        // A tray click re-marks the menu bar; a menu-bar click re-marks the tray.
        const three = "3時間ごと（目安に届いていない日だけ）";
        await clickMenuItem(bus, item, "remind-3");
        await until("the menu bar's mark", async () => checkedIn(await atspi("tree"), [...remind, three]) === true);
        assert.equal(checkedIn(await atspi("tree"), [...remind, "オフ"]), false);
        await atspi("click", ...remind, "オフ");
        await until("the tray's mark", async () => (await menuItem(bus, item, "remind-0")).checked);
        assert.equal((await menuItem(bus, item, "remind-3")).checked, false);
        const settings = JSON.parse(fs.readFileSync(path.join(home.configDir, "settings.json"), "utf8"));
        assert.equal(settings.reminder_hours, 0);

        // About: the site as its link, and a button only for a page with content.
        await atspi("click", "タルベンコ問題集", "タルベンコ問題集について");
        const pages = await until("the About dialog", async () => {
          const b = await atspi("labels", "About", "toggle button");
          return b.length ? b : null;
        });
        assert.deepEqual(pages, ["License"]);
        assert.ok((await atspi("labels", "About", "label")).includes(site.siteOrigin));
      }, { home, keepHome: true });
    } finally {
      await a11y.stop();
      await bus.close();
      await home.cleanup();
    }
  });

  test("accelerators reload, switch mini mode on and off, and open the page in the browser", async () => {
    const t0 = Date.now();
    await withShell([], async (shell, home) => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
      const win = await mainWindow(shell.pid);
      await xdotool("windowactivate", "--sync", win);
      const before = await geometry(win);

      const t1 = Date.now();
      await xdotool("key", "ctrl+r");
      await site.waitFor(topLoad(t1, site.siteOrigin), 20000, "the reload");

      await xdotool("key", "ctrl+shift+m");
      await until("the mini size", async () => { const g = await geometry(win); return g.width === 440 && g.height === 780; });
      assert.match(await windowState(win), /_NET_WM_STATE_ABOVE/);
      await xdotool("key", "ctrl+shift+m");
      await until("the size before", async () => { const g = await geometry(win); return g.width === before.width && g.height === before.height; });
      assert.doesNotMatch(await windowState(win), /_NET_WM_STATE_ABOVE/);

      await xdotool("key", "ctrl+shift+o");
      await until("the fake browser to get the page", () => home.opened().some((u) => u.startsWith(site.siteOrigin + "/")));
    });
  });
});

describe("resident items", () => {
  test("an autostart entry that the desktop switched off reads as off, and choosing the item switches it on", async () => {
    const bus = await DesktopBus.start({ watcher: true });
    try {
      for (const off of ["Hidden=true", "X-GNOME-Autostart-enabled=false"]) {
        const home = makeHome();
        const entry = path.join(home.dirs.XDG_CONFIG_HOME, "autostart", "com.talvenkoquiz.desktop.desktop");
        fs.mkdirSync(path.dirname(entry), { recursive: true });
        fs.writeFileSync(entry, `[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true --hidden\n${off}\n`);
        await withShell(["--hidden"], async () => {
          const item = await findTrayItem(bus, 30000);
          assert.equal((await menuItem(bus, item, "autostart")).checked, false, off);
          await clickMenuItem(bus, item, "autostart");
          await until("the item checked", async () => (await menuItem(bus, item, "autostart")).checked);
          assert.doesNotMatch(fs.readFileSync(entry, "utf8"), new RegExp(off));
        }, { home });
        bus.events.length = 0;
      }
    } finally {
      await bus.close();
    }
  });

  test("with no file manager and no folder handler, the reveal items say so in a message", async () => {
    const bus = await DesktopBus.start({ watcher: true });
    try {
      const home = makeHome();
      // Whatever handles folders here is taken off the list for this home.
      const { stdout } = await execFileP("gio", ["mime", "inode/directory"], { env: home.env });
      const handlers = [...stdout.matchAll(/^\s+(\S+\.desktop)$/gm)].map((m) => m[1]);
      fs.appendFileSync(path.join(home.dirs.XDG_CONFIG_HOME, "mimeapps.list"), `[Removed Associations]\ninode/directory=${handlers.join(";")};\n`);
      fs.mkdirSync(home.configDir, { recursive: true });
      fs.writeFileSync(path.join(home.configDir, "auth-trace.jsonl"), "{}\n");
      await withShell(["--hidden"], async (shell) => {
        const item = await findTrayItem(bus);
        for (const [id, title] of [["data-reveal", "バックアップ"], ["auth-trace", "ログイン診断"]]) {
          await clickMenuItem(bus, item, id);
          const [dialog] = await until(`the ${title} message`, async () => {
            const w = await windowsOf(shell.pid, { name: `^${title}$`, visibleOnly: true });
            return w.length ? w : null;
          });
          await xdotool("windowactivate", "--sync", dialog).catch(() => {});
          await xdotool("key", "--clearmodifiers", "Return");
          await until(`the ${title} message to close`, async () => !(await windowsOf(shell.pid, { name: `^${title}$`, visibleOnly: true })).includes(dialog));
        }
      }, { home });
    } finally {
      await bus.close();
    }
  });

  test("start at login writes and removes the autostart entry; the login trace is revealed or reported missing", async () => {
    const bus = await DesktopBus.start({ watcher: true, fileManager: true });
    try {
      await withShell(["--hidden"], async (shell, home) => {
        const item = await findTrayItem(bus);
        const entry = path.join(home.dirs.XDG_CONFIG_HOME, "autostart", "com.talvenkoquiz.desktop.desktop");
        await clickMenuItem(bus, item, "autostart");
        await until("the autostart entry", () => fs.existsSync(entry));
        // Shown by the product's name and icon in the desktop's start-up list.
        const text = fs.readFileSync(entry, "utf8");
        assert.match(text, /^Exec=.*talvenko-desktop --hidden$/m);
        assert.match(text, /^Name=タルベンコ問題集$/m);
        assert.match(text, /^Icon=com\.talvenkoquiz\.desktop$/m);
        assert.doesNotMatch(text, /NoDisplay/);
        const checked = await execFileP("desktop-file-validate", [entry]);
        assert.equal(checked.stdout + checked.stderr, "");
        assert.equal((await menuItem(bus, item, "autostart")).checked, true);
        await clickMenuItem(bus, item, "autostart");
        await until("the entry to go", () => !fs.existsSync(entry));
        assert.equal((await menuItem(bus, item, "autostart")).checked, false);

        // No trace yet: a message says so.
        await clickMenuItem(bus, item, "auth-trace");
        await until("the message", async () => (await windowsOf(shell.pid, { name: "^ログイン診断$", visibleOnly: true })).length > 0);
        const trace = path.join(home.configDir, "auth-trace.jsonl");
        fs.mkdirSync(home.configDir, { recursive: true });
        fs.writeFileSync(trace, "{}\n");
        await clickMenuItem(bus, item, "auth-trace");
        const shown = await bus.waitEvent((e) => e.event === "file-manager", 10000, "ShowItems");
        assert.equal(shown.method, "ShowItems");
        assert.deepEqual(shown.uris, ["file://" + fs.realpathSync(trace)]);
      });
    } finally {
      await bus.close();
    }
  });
});
