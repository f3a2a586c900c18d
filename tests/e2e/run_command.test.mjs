// scripts/run-demo.sh, the part of the run command that runs a built
// program: it refuses taken ports, runs beside an installed copy in folders
// of its own, shows the demonstration site, and ends program and site on a
// signal to the script alone.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";

import { launch, makeHome, navyPixels, processAlive, repo, shellBinary, sleep, until, windowsOf } from "./lib/harness.mjs";
import { TITLE, mainWindow } from "./lib/shell_fixture.mjs";

const GUARD = "com.talvenkoquiz.desktop/instance.sock";

// Runs the script as a user would from a terminal, in the user's `home`.
function runDemo(home, devHome) {
  const child = spawn("bash", [path.join(repo, "scripts/run-demo.sh"), shellBinary, devHome], { env: home.env, stdio: ["ignore", "pipe", "pipe"] });
  const out = { stderr: "" };
  child.stdout.resume();
  child.stderr.on("data", (c) => (out.stderr += c));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, out, exited };
}

const connects = (host, port) => new Promise((resolve) => {
  const s = net.connect({ host, port }, () => { s.destroy(); resolve(true); });
  s.on("error", () => resolve(false));
});

describe("run command", () => {
  for (const [host, port] of [["127.0.0.1", 8443], ["::1", 8444]]) {
    test(`stops with one line when port ${port} is taken on ${host}`, async () => {
      const holder = net.createServer().listen(port, host);
      await new Promise((r) => holder.once("listening", r));
      const home = makeHome();
      try {
        const run = runDemo(home, path.join(home.root, "dev"));
        const r = await Promise.race([run.exited, sleep(20000).then(() => null)]);
        assert.ok(r, "the script did not stop");
        assert.equal(r.code, 1);
        assert.match(run.out.stderr.trim().split("\n").at(-1), new RegExp(`^run.sh: port ${port} is taken`));
        assert.doesNotMatch(run.out.stderr, /\[tvk\]|at .*\.mjs/); // no program started, no stack trace
      } finally {
        await new Promise((r) => holder.close(r));
        await home.cleanup();
      }
    });
  }

  for (const signal of ["SIGINT", "SIGTERM"]) {
    test(`runs beside an installed copy in its own folders, shows the demonstration site, ends on ${signal}`, async () => {
      const user = makeHome();
      const devHome = fs.mkdtempSync(path.join(os.tmpdir(), "tvk-dev-"));
      const installed = launch(user, ["--hidden"]);
      let run;
      try {
        await until("the installed copy's guard", () => fs.existsSync(path.join(user.dirs.XDG_RUNTIME_DIR, GUARD)));
        run = runDemo(user, devHome);
        const pid = Number((await until("the program's start", () => /pid (\d+)\)/.exec(run.out.stderr), 60000))[1]);
        const win = await mainWindow(pid);
        // The demonstration site's navy header is on screen.
        await until("the demonstration site", async () => (await navyPixels(win)) > 5000, 20000);
        assert.ok(fs.existsSync(path.join(devHome, "runtime", GUARD)), "the development run has no guard of its own");
        assert.ok(fs.existsSync(path.join(devHome, "data/com.talvenkoquiz.desktop/webkit")), "no web data in the development home");
        assert.ok(processAlive(installed.pid), "the installed copy ended");
        assert.deepEqual(await windowsOf(installed.pid, { name: `^${TITLE}$`, visibleOnly: true }), [], "the installed copy showed itself");

        run.child.kill(signal); // the script's own process, not its group
        const r = await Promise.race([run.exited, sleep(15000).then(() => null)]);
        assert.ok(r, `the script did not end on ${signal}`);
        await until("the program to end", () => !processAlive(pid), 5000);
        for (const port of [8443, 8444]) assert.equal(await connects("127.0.0.1", port), false, `the site still answers on ${port}`);
        assert.ok(processAlive(installed.pid), "the installed copy ended with the development run");
      } catch (e) {
        e.message += `\n--- run-demo.sh stderr ---\n${run?.out.stderr.slice(-3000)}`;
        throw e;
      } finally {
        if (run && run.child.exitCode === null && run.child.signalCode === null) run.child.kill("SIGKILL");
        await installed.stop();
        await user.cleanup();
        fs.rmSync(devHome, { recursive: true, force: true });
      }
    });
  }
});
