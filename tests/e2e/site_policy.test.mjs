// The site's pages under a strict Content-Security-Policy: the policy holds
// for the page's own requests, yet the shell's command channel works as
// without it (login, status, backup), and it still refuses a foreign frame.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { certDir, makeHome, until } from "./lib/harness.mjs";
import { isTop, since, topLoad, useStandin, withShell } from "./lib/shell_fixture.mjs";
import { DesktopBus, findTrayItem, trayProperties } from "./lib/tray.mjs";
import { startAuthProvider } from "./standin/auth_provider.mjs";

const site = useStandin();
let provider;
before(async () => {
  provider = await startAuthProvider({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
});
after(async () => provider && provider.close());

const STRICT = "default-src 'self'; connect-src 'self'; script-src 'self'";
const CALLBACK = "com.talvenkoquiz.desktop://auth-callback";
const onProvider = (href, poll) => poll.top && href.startsWith("https://localhost:8444/auth/v1/authorize");
const backupsDir = (home) => path.join(home.dirs.XDG_DATA_HOME, "com.talvenkoquiz.desktop", "backups");

function homeAt(startPath) {
  const home = makeHome();
  fs.mkdirSync(home.configDir, { recursive: true });
  fs.writeFileSync(path.join(home.configDir, "settings.json"), JSON.stringify({ start_path: startPath }));
  return home;
}

async function inPage(code, match) {
  const r = await site.run(code, { match, ms: 30000 });
  assert.equal(r.error, undefined, `page error: ${r.error}`);
  return r.result;
}

describe("the site's strict Content-Security-Policy", () => {
  test("leaves the page's own requests blocked, and login, the status and the backup working", async () => {
    site.setPolicy(STRICT);
    const bus = await DesktopBus.start({ watcher: true });
    const home = homeAt("/login");
    try {
      const t0 = Date.now();
      await withShell([], async (shell) => {
        const item = await findTrayItem(bus);
        const onLogin = isTop(site.siteOrigin, "/login");
        await site.waitFor(topLoad(t0, site.siteOrigin, "/login"), 30000, "the login page");
        // The policy is in force for the page: its own fetch elsewhere fails.
        assert.equal(await inPage(`try { await fetch(${JSON.stringify(site.otherOrigin + "/frame")}); return "fetched"; }
          catch (e) { return "blocked"; }`, onLogin), "blocked");

        // The status reaches the tray.
        await inPage(`const d = new Date();
          const day = d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
          window.TvkDesktopStatus = () => ({ day, updatedAt: Date.now(), answers: 12, minutes: 30, plan: null, goalDone: null, goalTarget: null,
            goals: [{ kind: "solve", done: 3, target: 10 }] });
          return await TvkDesktop.refreshStatus();`, onLogin);
        await until("the status in the tray", async () => (await trayProperties(bus, item)).Title === "あと7");

        // Login through the sheet, the callback back to the page, its acknowledgement.
        await inPage(`document.getElementById("login").click(); return 1;`, onLogin);
        await inPage(`document.getElementById("user").value = "someone";
          setTimeout(() => document.getElementById("submit").click(), 300); return 1;`, onProvider);
        const login = await site.waitFor(since(t0, (r) => r.kind === "login"), 30000, "the login outcome");
        assert.equal(login.data.ok, true, JSON.stringify(login.data));
        assert.equal(login.data.url, `${CALLBACK}?code=${provider.codes.at(-1)}`);
        await site.waitFor(since(t0, (r) => r.kind === "acked" && r.data.id === login.data.id), 10000, "the acknowledgement");

        // The automatic backup after the first page_ok: the snapshot goes
        // through the channel both ways.
        const name = await until("the pre-update backup", () => (fs.existsSync(backupsDir(home)) ? fs.readdirSync(backupsDir(home)) : [])
          .find((n) => /^tvk-pre-update-\d{8}T\d{9}Z\.json$/.test(n)), 60000, 200);
        const text = fs.readFileSync(path.join(backupsDir(home), name), "utf8");
        assert.equal(JSON.parse(text).origin, site.siteOrigin);
        assert.equal(shell.out.stderr.includes("[tvk] バックアップを保存できませんでした"), false);
      }, { home });
    } finally {
      site.setPolicy(null);
      await bus.close();
    }
  });

  test("still refuses every command from a foreign frame, and lets the site's own page through", async () => {
    site.setPolicy(`${STRICT}; frame-src @OTHER_ORIGIN@`);
    try {
      const t0 = Date.now();
      await withShell([], async () => {
        await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");
        await site.run(`setTimeout(() => { location.href = "/framehost"; }, 50); return 1;`, { match: isTop(site.siteOrigin) });
        const onHost = isTop(site.siteOrigin, "/framehost");
        const inFrame = (href, poll) => !poll.top && href.startsWith(site.otherOrigin + "/frame");
        const commands = ["page_ok", "set_status", "open_external", "focus_ai_tab", "open_auth", "get_auth_callbacks",
          "ack_auth_callback", "snapshot_put", "snapshot_take", "snapshot_done", "platform.event.listen"];
        for (const cmd of commands) {
          const r = await site.run(`return await window.__PLATFORM__.core.invoke(${JSON.stringify(cmd)}, {});`, { match: inFrame });
          assert.equal(r.error, `Command ${cmd} not allowed by ACL`, cmd);
        }
        assert.deepEqual(await inPage(`return await window.__PLATFORM__.core.invoke("page_ok", {});`, onHost), null);
      });
    } finally {
      site.setPolicy(null);
    }
  });
});
