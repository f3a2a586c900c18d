// What the end-to-end test files share: the stand-in site for the whole
// file, one shell per test in a fresh home, and the page and window helpers.
import fs from "node:fs";
import path from "node:path";
import { after, before } from "node:test";

import { startStandin } from "../standin/server.mjs";
import { SANITIZER_REPORT, certDir, launch, makeHome, processReport, repo, until, windowsOf, xdotool } from "./harness.mjs";

export const TITLE = "タルベンコ問題集";
const driver = path.join(repo, "tests/e2e/standin/pages/site.js");

// The stand-in site, started before the file's tests and closed after them;
// the returned object stands for it once it runs.
export function useStandin() {
  let site;
  before(async () => {
    site = await startStandin({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
  });
  after(async () => site && site.close());
  return new Proxy({}, { get: (_, key) => site[key] });
}

// One shell in a fresh home for the length of `fn`; nothing it started may
// outlive it.
// `driverPrefix`: a script that runs in every document ahead of the page driver.
export async function withShell(args, fn, { home = makeHome(), keepHome = false, driverPrefix = "" } = {}) {
  home.env.TVK_TEST_SCRIPT = driver;
  if (driverPrefix) {
    home.env.TVK_TEST_SCRIPT = path.join(home.root, "driver.js");
    fs.writeFileSync(home.env.TVK_TEST_SCRIPT, driverPrefix + "\n" + fs.readFileSync(driver, "utf8"));
  }
  const shell = launch(home, args);
  let passed = false;
  try {
    const result = await fn(shell, home);
    passed = true;
    return result;
  } catch (e) {
    e.message += `\n--- shell stderr ---\n${shell.out.stderr.slice(-4000)}\n--- its processes ---\n${await processReport(shell.pid)}`;
    throw e;
  } finally {
    await shell.stop();
    // Its web processes too, also when the shell has quit by itself and
    // they are no longer its children.
    await home.ended();
    if (!keepHome) await home.cleanup();
    // The test builds carry the sanitizers: a report anywhere in the run, the
    // exit included, fails the test.
    const report = shell.out.stderr.match(SANITIZER_REPORT);
    if (passed && report) throw new Error(`sanitizer report: ${report[0]}\n${shell.out.stderr.slice(Math.max(0, report.index - 2000), report.index + 12000)}`);
  }
}

// Control-poll matcher: the top document of a page of `origin` under `p`.
export const isTop = (origin, p = "/") => (href, poll) => poll.top && href.startsWith(origin + p);
export const since = (t0, pred) => (r) => r.at >= t0 && pred(r);
export const topLoad = (t0, origin, p = "/") => since(t0, (r) => r.kind === "load" && r.top && r.href.startsWith(origin + p));

export async function mainWindow(pid, visibleOnly = true) {
  const ids = await until("the main window", async () => {
    const w = await windowsOf(pid, { name: `^${TITLE}$`, visibleOnly });
    return w.length ? w : null;
  });
  return ids[0];
}

// Runs `action` (a function's source) as the page's answer to a real click,
// for what a page may only do on a user gesture (opening windows).
export async function onClick(site, shellPid, match, action) {
  await site.run(`window.__act = ${action}; return 1;`, { match });
  const win = await mainWindow(shellPid);
  await xdotool("mousemove", "--window", win, "60", "30");
  await xdotool("click", "1");
}
