// Failures of end-to-end runs, read from the logs of
// `ctest -L e2e --output-on-failure`: each failed file (e2e_<name>) with its
// CTest status, and, from the TAP that Node's test runner prints for it, the
// tests that failed in it. A file that CTest killed (Timeout) printed nothing.
//
//   node tests/e2e/lib/failures.mjs run-1.log run-2.log ...   prints the table
import fs from "node:fs";
import { fileURLToPath } from "node:url";

// "3/16 Test  #5: e2e_tray .....***Failed  80.1 sec" (or Passed, Timeout,
// Exception: ..., Not Run).
const STATUS = /^\s*\d+\/\d+ Test\s+#\d+: (\S+) \.*\s*(?:\*\*\*)?(.*?)\s+[\d.]+ sec\s*$/;
const END = /^\d+% tests passed, /;

// {files: [{file, status}], tests: [{file, test}]} of one run's log; a test is
// "suite › test" for tests in a describe.
export function runFailures(log) {
  const files = [];
  const tests = [];
  let file = null; // the failed file whose output the lines are
  let stack = [];
  let yamlEnd = null; // the line that ends the YAML block of a test's result
  for (const line of log.split("\n")) {
    if (yamlEnd !== null) {
      if (line === yamlEnd) yamlEnd = null;
      continue;
    }
    const m = line.match(STATUS);
    if (m) {
      const status = m[2];
      file = status === "Passed" ? null : m[1];
      stack = [];
      yamlEnd = null;
      if (file) files.push({ file, status });
      continue;
    }
    if (END.test(line)) { file = null; continue; }
    if (!file) continue;
    // Node's TAP indents each level of subtests by four spaces; a result's
    // YAML block (the error with the shell's output) goes from "---" to "...",
    // two spaces in, and may hold anything.
    const yaml = line.match(/^((?: {4})*)  ---$/);
    if (yaml) { yamlEnd = `${yaml[1]}  ...`; continue; }
    const sub = line.match(/^((?: {4})*)# Subtest: (.*)$/);
    if (sub) {
      const depth = sub[1].length / 4;
      stack = stack.slice(0, depth);
      stack[depth] = sub[2];
      continue;
    }
    const no = line.match(/^((?: {4})*)not ok \d+ - (.*?)(?: # (?:SKIP|TODO)\b.*)?$/);
    if (!no) continue;
    const depth = no[1].length / 4;
    if (stack[depth] !== no[2]) continue;
    const test = stack.slice(0, depth + 1).join(" › ");
    // A suite fails when one of its tests has: count the test, not the suite.
    const last = tests[tests.length - 1];
    if (last && last.file === file && last.test.startsWith(test + " › ")) continue;
    tests.push({ file, test });
  }
  return { files, tests };
}

// The table of failures over several runs' logs, as text.
export function failureTable(logs) {
  const runs = logs.map(runFailures);
  const count = (keyed) => {
    const m = new Map();
    for (const k of keyed) m.set(k, (m.get(k) || 0) + 1);
    return [...m].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
  };
  const out = [];
  const failedRuns = runs.filter((r) => r.files.length).length;
  out.push(`${failedRuns} of ${runs.length} runs failed`);
  runs.forEach((r, i) => {
    out.push(`run ${i + 1}: ${r.files.length ? r.files.map((f) => `${f.file} (${f.status})`).join(", ") : "passed"}`);
  });
  const files = count(runs.flatMap((r) => r.files.map((f) => f.file))).map(([file, n]) => {
    const how = count(runs.flatMap((r) => r.files.filter((f) => f.file === file).map((f) => f.status)));
    return [`${file} (${how.map(([status, k]) => `${status} ${k}`).join(", ")})`, n];
  });
  out.push("", "failures per file:");
  out.push(...(files.length ? files.map(([k, n]) => `${String(n).padStart(4)}  ${k}`) : ["   none"]));
  const tests = count(runs.flatMap((r) => [...new Set(r.tests.map((t) => `${t.file}: ${t.test}`))]));
  out.push("", "failures per test:");
  out.push(...(tests.length ? tests.map(([k, n]) => `${String(n).padStart(4)}  ${k}`) : ["   none"]));
  return out.join("\n");
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  console.log(failureTable(process.argv.slice(2).map((f) => fs.readFileSync(f, "utf8"))));
}
