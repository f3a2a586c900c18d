// What a whole-program benchmark's figures belong to: the source tree's
// commit, the engine and the programs compared with, and how busy the
// machine was. Figures from a loaded machine are worth little without it.
import { spawnSync } from "node:child_process";
import os from "node:os";

import { repo } from "../tests/e2e/lib/harness.mjs";

function out(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim() : "";
}

const packageVersion = (name) => out("dpkg-query", ["-W", "-f=${Version}", name]) || "not installed";

export function versions() {
  const commit = out("git", ["-C", repo, "rev-parse", "--short=12", "HEAD"]) || "unknown";
  // Uncommitted changes outside bench/ would make the build differ from the commit.
  const changed = out("git", ["-C", repo, "status", "--porcelain", "--untracked-files=no", "--", ".", ":!bench"]) !== "";
  return [
    `source tree ${commit}${changed ? " with uncommitted changes" : ""}`,
    `WebKitGTK ${packageVersion("libwebkit2gtk-4.1-0")}`,
    `surf ${packageVersion("surf")}`,
    `Chromium ${packageVersion("chromium")}`,
  ].join(", ");
}

export function load() {
  return `load average ${os.loadavg().map((n) => n.toFixed(2)).join(" ")} on ${os.cpus().length} cores`;
}
