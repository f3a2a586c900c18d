// The shell as the snapshot benchmarks start and read it: a fresh home whose
// page driver is `hook` followed by the stand-in's own, the main-loop probe
// and the snapshot steps' stamps on (development builds), and the code run
// in its site page; then what its standard error said since a point.
import fs from "node:fs";
import path from "node:path";

import { launch, makeHome, repo } from "../tests/e2e/lib/harness.mjs";

// `prepare(home)` runs before the start. Resolves once the site's page has
// loaded in this shell.
export async function startSnapshotShell(site, binary, hook, prepare = () => {}) {
  const home = makeHome();
  const driver = path.join(home.root, "bench-driver.js");
  fs.writeFileSync(driver, hook + fs.readFileSync(path.join(repo, "tests/e2e/standin/pages/site.js"), "utf8"));
  home.env.TVK_TEST_SCRIPT = driver;
  home.env.TVK_LOOP_PROBE = "1";
  home.env.TVK_TAKE_TRACE = "1";
  prepare(home);
  const t0 = Date.now();
  const shell = launch(home, [], { binary });
  let load;
  try {
    // This shell's site page only (a page of an earlier run may still poll).
    load = await site.waitFor((r) => r.at >= t0 && r.kind === "load" && r.top && r.href.startsWith(site.siteOrigin + "/"), 60000, "site page");
  } catch (e) {
    await shell.stop();
    await home.cleanup();
    throw e;
  }
  const onSite = (href, poll) => poll.pageId === load.pageId;
  const run = async (code, ms = 60000) => {
    const r = await site.run(code, { match: onSite, ms });
    if (r.error !== undefined) throw new Error(r.error);
    return r.result;
  };
  return { home, shell, run };
}

// The longest lateness the probe reported since `from` (an offset into the
// shell's standard error); 0 when none reached its floor.
export const lateSince = (shell, from) =>
  Math.max(0, ...[...shell.out.stderr.slice(from).matchAll(/main loop late by (\d+) ms/g)].map((m) => Number(m[1])));

// The stamped steps since `from`, in ms from the first: "who step +ms, ...".
export function stepsSince(shell, from) {
  const stamps = [...shell.out.stderr.slice(from).matchAll(/\[take\] (\d+) ([^:\n]+): ([^\n]+)/g)];
  return stamps.map((m) => `${m[2]} ${m[3]} +${((Number(m[1]) - Number(stamps[0][1])) / 1000).toFixed(0)}`).join(", ");
}
