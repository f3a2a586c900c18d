// The failure table of tests/e2e/repeat.sh, read from CTest logs.
import assert from "node:assert/strict";
import { test } from "node:test";

import { failureTable, runFailures } from "../e2e/lib/failures.mjs";

// A CTest run at -j with --output-on-failure: one file passed, one failed in a
// nested test and a top-level one (its error text holds TAP-like lines of the
// shell's stderr), one was killed.
const failedRun = `Test project /b
    Start 1: e2e_tray
    Start 2: e2e_shell
    Start 3: e2e_window
1/3 Test #3: e2e_window .......................***Timeout 600.03 sec

2/3 Test #2: e2e_shell ........................   Passed   91.48 sec
3/3 Test #1: e2e_tray .........................***Failed  120.20 sec
TAP version 13
# Subtest: tray hosts that come and go
    # Subtest: a watcher that comes later
    ok 1 - a watcher that comes later
      ---
      duration_ms: 1.4
      ...
    # Subtest: a watcher that comes and goes
    not ok 2 - a watcher that comes and goes
      ---
      error: |-
        timed out
        # Subtest: a watcher that comes and goes
        not ok 2 - a watcher that comes and goes
    not ok 2 - a watcher that comes and goes
      ...
    1..2
not ok 1 - tray hosts that come and go
  ---
  failureType: 'subtestsFailed'
  ...
# Subtest: the icon's menu
not ok 2 - the icon's menu
  ---
  error: 'x'
  ...
# Subtest: skipped one
ok 3 - skipped one # SKIP
1..3
# fail 2

67% tests passed, 2 tests failed out of 3

The following tests FAILED:
	  1 - e2e_tray (Failed)
	  3 - e2e_window (Timeout)
Errors while running CTest
`;
const passedRun = `Test project /b
1/2 Test #2: e2e_shell ........................   Passed   91.48 sec
2/2 Test #1: e2e_tray .........................   Passed  100.00 sec

100% tests passed, 0 tests failed out of 2
`;
const crashRun = `1/1 Test #1: e2e_tray .........................***Exception: SegFault  3.10 sec
# Subtest: the icon's menu
not ok 1 - the icon's menu
1..1

0% tests passed, 1 tests failed out of 1
`;

test("a run's failed files and the tests that failed in them, suites counted by their tests", () => {
  assert.deepEqual(runFailures(failedRun), {
    files: [{ file: "e2e_window", status: "Timeout" }, { file: "e2e_tray", status: "Failed" }],
    tests: [
      { file: "e2e_tray", test: "tray hosts that come and go › a watcher that comes and goes" },
      { file: "e2e_tray", test: "the icon's menu" },
    ],
  });
  assert.deepEqual(runFailures(passedRun), { files: [], tests: [] });
  assert.deepEqual(runFailures(crashRun).files, [{ file: "e2e_tray", status: "Exception: SegFault" }]);
});

test("the table counts each file and test over the runs", () => {
  const table = failureTable([failedRun, passedRun, crashRun]);
  assert.match(table, /^2 of 3 runs failed$/m);
  assert.match(table, /^run 2: passed$/m);
  assert.match(table, /^ {3}2 {2}e2e_tray \(Exception: SegFault 1, Failed 1\)$/m);
  assert.match(table, /^ {3}1 {2}e2e_window \(Timeout 1\)$/m);
  assert.match(table, /^ {3}2 {2}e2e_tray: the icon's menu$/m);
  assert.match(table, /^ {3}1 {2}e2e_tray: tray hosts that come and go › a watcher that comes and goes$/m);
});
