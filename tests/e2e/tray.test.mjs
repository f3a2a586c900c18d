// The tray and the menu bar of the real program: the StatusNotifierItem on
// the test's session bus with its dbusmenu menu, the XEmbed icon where no
// watcher is, menu-item clicks, and what the items do.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";

import { repo, until, windowsOf, xdotool } from "./lib/harness.mjs";
import { TITLE, topLoad, useStandin, withShell } from "./lib/shell_fixture.mjs";
import { DesktopBus, activateTray, clickMenuItem, findTrayItem, menuItem, startWindowManager, trayMenu, trayProperties } from "./lib/tray.mjs";

const site = useStandin();
let wm;
before(async () => { wm = await startWindowManager(); });
after(async () => wm && wm.stop());

const visibleMain = async (pid) => (await windowsOf(pid, { name: `^${TITLE}$`, visibleOnly: true })).length > 0;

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
    const bus = await DesktopBus.start({ watcher: true });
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

        await clickMenuItem(bus, item, "quit");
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
    readline.createInterface({ input: tray.stdout }).on("line", (l) => { if (l.startsWith("docked ")) lastDock = Date.now(); });
    try {
      await withShell(["--hidden"], async (shell) => {
        await until("the icon to dock", () => lastDock && Date.now() - lastDock > 1000, 30000);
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
