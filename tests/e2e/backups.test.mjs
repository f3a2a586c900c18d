// Backups of the site's storage with the real program: the automatic
// pre-update backup of a fresh profile, and the snapshot commands' refusals
// through the real page and command channel.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { until } from "./lib/harness.mjs";
import { isTop, since, useStandin, withShell } from "./lib/shell_fixture.mjs";

const site = useStandin();
const onSite = () => isTop(site.siteOrigin);
const invoked = (t0, cmd) => since(t0, (r) => r.kind === "invoke" && r.data?.cmd === cmd && r.top);

const backupsDir = (home) => path.join(home.dirs.XDG_DATA_HOME, "com.talvenkoquiz.desktop", "backups");
const backupFiles = (home) => {
  const dir = backupsDir(home);
  return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
};
const modeOf = (p) => fs.statSync(p).mode & 0o7777;

async function inPage(code, match = onSite()) {
  const r = await site.run(code, { match, ms: 30000 });
  assert.equal(r.error, undefined, `page error: ${r.error}`);
  return r.result;
}

// Calls a shell command from the page; resolves to ["ok", value] or ["err", text].
const callShell = (cmd, args) =>
  inPage(`return window.__PLATFORM__.core.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
    .then((v) => ["ok", v], (e) => ["err", typeof e === "string" ? e : String(e && e.message || e)]);`);

describe("backups", () => {
  test("a fresh profile gets its pre-update backup 20 s after the first page_ok; stray snapshot commands are refused", async () => {
    const t0 = Date.now();
    await withShell([], async (shell, home) => {
      const ok = await site.waitFor(invoked(t0, "page_ok"), 30000, "first page_ok");
      await inPage(`localStorage.setItem("tvk-e2e-marker", "before-update"); return 1;`);

      // Refusals while the automatic check is still waiting.
      const refusals = [
        ["snapshot_put", { nonce: "0".repeat(32), role: "target", body: "{}" }, "この作業は受け付けていません"],
        ["snapshot_take", { nonce: "f".repeat(32) }, "この作業は受け付けていません"],
        ["snapshot_done", { nonce: "0".repeat(32), result: { ok: false, rolledBack: true, error: "QUOTA" } }, "この作業は受け付けていません"],
        ["snapshot_done", { nonce: "0".repeat(32), result: { ok: true } },
          "invalid args `result` for command `snapshot_done`: missing field `rolledBack`"],
        ["snapshot_put", { nonce: "0".repeat(32), role: "target" },
          "invalid args `body` for command `snapshot_put`: command snapshot_put missing required key body"],
      ];
      for (const [cmd, args, text] of refusals) assert.deepEqual(await callShell(cmd, args), ["err", text], cmd);
      assert.deepEqual(backupFiles(home), []);

      const name = await until("the pre-update backup", () => backupFiles(home).find((n) => /^tvk-pre-update-\d{8}T\d{9}Z\.json$/.test(n)), 60000, 200);
      const appeared = Date.now();
      assert.ok(appeared - ok.at >= 19500, `appeared ${appeared - ok.at} ms after page_ok`);
      assert.deepEqual(backupFiles(home), [name], "only the final file, no temporary one");
      const file = path.join(backupsDir(home), name);
      assert.equal(modeOf(backupsDir(home)), 0o700);
      assert.equal(modeOf(file), 0o600);

      // The file is what the page's own reader accepts, with the data of then.
      const text = fs.readFileSync(file, "utf8");
      const seen = await inPage(`const s = TvkStorageSnapshot.parse(${JSON.stringify(text)});
        return [s.format, s.origin, s.localStorage["tvk-e2e-marker"]];`);
      assert.deepEqual(seen, ["talvenko-storage-snapshot/1", site.siteOrigin, "before-update"]);

      // The version is recorded, so the next checks make no second one.
      const settings = path.join(home.configDir, "settings.json");
      await until("the recorded version", () => fs.existsSync(settings) && JSON.parse(fs.readFileSync(settings, "utf8")).last_shell_version === "0.2.1");
      assert.equal(shell.out.stderr.includes("[tvk] バックアップを保存できませんでした"), false);
    });
  });
});
