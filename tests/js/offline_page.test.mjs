// The offline page in a DOM with a fake clock, a fake fetch and a recording
// location. The page is configured here the way the build does it: the
// origin placeholder replaced by the site origin.
import { test, describe, afterEach } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { Window } from "happy-dom";
import FakeTimers from "@sinonjs/fake-timers";

const ORIGIN = "https://quiz.example.test";
const HOME = ORIGIN + "/";
const PAGE_URL = "tvk://localhost/offline.html";
const SOURCE = readFileSync(new URL("../../dist/offline.html", import.meta.url), "utf8");
const HTML = SOURCE.replaceAll("@TVK_SITE_ORIGIN@", ORIGIN);
const START = 1_700_000_000_000;

const CONNECTING = "つないでいます…";
const CONNECTED = "つながりました。開きます…";
const STILL_OFFLINE = "まだつながりません。通信が戻ると自動で開きます。";

// Lets every pending promise reaction run (the fake clock does not touch
// Node's own setImmediate).
const settle = () => new Promise((resolve) => setImmediate(resolve));

const open = [];
afterEach(async () => {
  for (const page of open.splice(0)) {
    page.clock.uninstall();
    await page.window.happyDOM.close();
  }
});

// fetchMode: "ok" answers at once, "fail" fails at once, "hang" never
// answers (only the abort ends it); each request can also be settled by hand.
function openPage(query = "", { fetchMode = "hang" } = {}) {
  const url = PAGE_URL + query;
  const window = new Window({
    url,
    settings: { enableJavaScriptEvaluation: true, suppressInsecureJavaScriptEnvironmentWarning: true },
  });
  const clock = FakeTimers.withGlobal(window).install({
    now: START,
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"],
  });
  const page = { window, clock, fetches: [], nav: [], fetchMode };

  window.fetch = (input, options) => {
    const request = { url: String(input), options, aborted: false };
    page.fetches.push(request);
    return new Promise((resolve, reject) => {
      request.succeed = () => resolve({ type: "opaque", status: 0, ok: false });
      request.fail = () => reject(new TypeError("Load failed"));
      options?.signal?.addEventListener("abort", () => {
        request.aborted = true;
        reject(new window.DOMException("The operation was aborted.", "AbortError"));
      });
      if (page.fetchMode === "ok") request.succeed();
      if (page.fetchMode === "fail") request.fail();
    });
  };
  // Every way of leaving the page is recorded; only replace is expected.
  window.location.replace = (u) => page.nav.push(["replace", String(u)]);
  window.location.assign = (u) => page.nav.push(["assign", String(u)]);
  Object.defineProperty(window.location, "href", {
    get: () => url,
    set: (u) => page.nav.push(["href", String(u)]),
  });

  window.document.write(HTML);
  page.document = window.document;
  page.$ = (id) => window.document.getElementById(id);
  page.status = () => page.$("status").textContent;
  open.push(page);
  return page;
}

function toQuery(value) {
  return "?" + new URLSearchParams({ to: value }).toString();
}

// Dispatches a key down at the focused element (or `target`) and, like a
// browser, presses a focused button on Enter unless the page prevented it.
function press(page, init, target = page.document.activeElement) {
  const event = new page.window.KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  if (!event.defaultPrevented && init.key === "Enter" && target.tagName === "BUTTON" && !init.isComposing) {
    target.click();
  }
  return event;
}

function focusBody(page) {
  page.document.activeElement.blur();
  assert.equal(page.document.activeElement, page.document.body);
}

describe("offline page document", () => {
  test("texts and structure", () => {
    const { document } = openPage();
    assert.match(HTML, /^<!DOCTYPE html>/);
    assert.equal(document.documentElement.getAttribute("lang"), "ja");
    assert.equal(document.querySelector("meta[charset]").getAttribute("charset"), "utf-8");
    assert.equal(
      document.querySelector('meta[name="viewport"]').getAttribute("content"),
      "width=device-width, initial-scale=1",
    );
    assert.equal(document.title, "タルベンコ問題集 — 通信できません");

    const main = document.body.children;
    assert.equal(main.length, 2); // main and the script
    assert.equal(main[0].tagName, "MAIN");
    assert.equal(main[0].children.length, 1);
    const card = main[0].children[0];
    assert.equal(card.tagName, "SECTION");
    assert.equal(card.className, "card");
    assert.equal(card.getAttribute("aria-labelledby"), "t");

    const parts = [...card.children];
    assert.deepEqual(
      parts.map((e) => e.tagName),
      ["H1", "P", "P", "DIV", "P"],
    );
    assert.equal(parts[0].id, "t");
    assert.equal(parts[0].textContent, "いまは通信できません");
    assert.equal(
      parts[1].textContent,
      "タルベンコ問題集はインターネットの上で動いています。通信が戻ると、自動でもう一度開きます。",
    );
    assert.equal(
      parts[2].textContent,
      "前に開いた画面と問題集は、通信が無くても開けることがあります（この PC で一度開いたものだけ）。",
    );
    assert.equal(parts[3].className, "row");
    const buttons = [...parts[3].children];
    assert.deepEqual(
      buttons.map((b) => [b.tagName, b.getAttribute("type"), b.id, b.className]),
      [
        ["BUTTON", "button", "retry", "primary"],
        ["BUTTON", "button", "cached", "outline"],
      ],
    );
    assert.deepEqual(
      buttons.map((b) => [b.firstChild.textContent, b.querySelector("kbd").textContent, b.childNodes.length]),
      [
        ["もう一度つなぐ", "Enter", 2],
        ["前に開いた画面で開く", "O", 2],
      ],
    );
    const status = parts[4];
    assert.deepEqual(
      [status.className, status.id, status.getAttribute("role"), status.getAttribute("aria-live")],
      ["status", "status", "status", "polite"],
    );
    assert.equal(status.textContent, "");
  });

  test("a refused certificate is told from no network; anything else keeps the network texts", () => {
    const NETWORK = ["タルベンコ問題集 — 通信できません", "いまは通信できません"];
    const cases = [
      ["&reason=certificate", ["タルベンコ問題集 — 証明書を確かめられません", "サイトの証明書を確かめられません"]],
      ["&reason=Certificate", NETWORK],
      ["&reason=", NETWORK],
      ["&reason=network", NETWORK],
    ];
    for (const [extra, [title, heading]] of cases) {
      const page = openPage(toQuery(`${ORIGIN}/quiz`) + extra);
      assert.deepEqual([page.document.title, page.$("t").textContent], [title, heading], extra);
      const why = page.document.getElementById("why").textContent;
      assert.equal(why.includes("証明書"), heading !== NETWORK[1], extra);
    }
  });

  test("the origin is written in and no placeholder is left", () => {
    assert.ok(SOURCE.includes('const ORIGIN = "@TVK_SITE_ORIGIN@";'));
    assert.ok(HTML.includes(`const ORIGIN = "${ORIGIN}";`));
    assert.ok(!HTML.includes("@TVK_SITE_ORIGIN@"));
  });

  test("the retry button has the focus at load", () => {
    const page = openPage();
    assert.equal(page.document.activeElement, page.$("retry"));
  });

  test("the script runs in strict mode in its own scope", () => {
    const page = openPage();
    for (const name of ["ORIGIN", "HOME", "target", "busy", "go", "reachable", "statusEl"]) {
      assert.equal(name in page.window, false, name);
    }
    // window.retry is only the element's named access, not the function.
    assert.equal(page.window.retry, page.$("retry"));
    assert.match(HTML, /<script>\s*\(function \(\) \{\s*"use strict";/);
  });
});

describe("target of the way back", () => {
  const cases = [
    ["a site page, query and fragment kept", toQuery(`${ORIGIN}/quiz/3?mode=a&x=1#q2`), `${ORIGIN}/quiz/3?mode=a&x=1#q2`],
    ["the default port written out is the same origin", toQuery(`${ORIGIN}:443/a`), `${ORIGIN}:443/a`],
    ["form-decoded: + is a space", `?to=${encodeURIComponent(ORIGIN)}%2Fa+b`, `${ORIGIN}/a b`],
    ["another origin", toQuery("https://other.example/quiz"), HOME],
    ["a host that only begins like the site", toQuery(`${ORIGIN}.evil.example/`), HOME],
    ["http on the same host", toQuery("http://quiz.example.test/"), HOME],
    ["another port", toQuery(`${ORIGIN}:8443/`), HOME],
    ["a user name", toQuery("https://user@quiz.example.test/quiz"), HOME],
    ["a password", toQuery("https://:secret@quiz.example.test/quiz"), HOME],
    ["no query", "", HOME],
    ["another key only", "?from=" + encodeURIComponent(`${ORIGIN}/a`), HOME],
    ["an empty to", "?to=", HOME],
    ["unparsable", toQuery("not a url"), HOME],
    ["a relative path", toQuery("/quiz/3"), HOME],
    ["a script URL", toQuery("javascript:alert(1)"), HOME],
  ];
  for (const [name, query, expected] of cases) {
    test(name, async () => {
      const page = openPage(query, { fetchMode: "ok" });
      page.$("cached").click();
      assert.deepEqual(page.nav, [["replace", expected]]);
      // The way back after a successful test goes to the same place.
      page.$("retry").click();
      await settle();
      assert.deepEqual(page.nav, [["replace", expected], ["replace", expected]]);
    });
  }
});

describe("connection tests", () => {
  test("a manual test that reaches the site shows it and replaces the page", async () => {
    const target = `${ORIGIN}/study?day=3`;
    const page = openPage(toQuery(target));
    page.$("retry").click();
    assert.equal(page.status(), CONNECTING);
    assert.deepEqual(page.nav, []);
    page.fetches[0].succeed();
    await settle();
    assert.equal(page.status(), CONNECTED);
    assert.deepEqual(page.nav, [["replace", target]]);
  });

  test("a failed manual test says so and stays", async () => {
    const page = openPage();
    page.$("retry").click();
    assert.equal(page.status(), CONNECTING);
    page.fetches[0].fail();
    await settle();
    assert.equal(page.status(), STILL_OFFLINE);
    assert.deepEqual(page.nav, []);
  });

  test("every try pings a fresh address, uncached and without CORS", async () => {
    const page = openPage("", { fetchMode: "fail" });
    page.$("retry").click();
    await settle();
    page.clock.tick(1234);
    page.$("retry").click();
    await settle();
    await page.clock.tickAsync(10_000 - 1234);
    await settle();
    assert.deepEqual(
      page.fetches.map((f) => f.url),
      [
        `${ORIGIN}/manifest.webmanifest?ping=${START}`,
        `${ORIGIN}/manifest.webmanifest?ping=${START + 1234}`,
        `${ORIGIN}/manifest.webmanifest?ping=${START + 10_000}`,
      ],
    );
    for (const f of page.fetches) {
      assert.equal(f.options.mode, "no-cors");
      assert.equal(f.options.cache, "no-store");
      assert.ok(f.options.signal instanceof page.window.AbortSignal);
    }
  });

  test("no answer within 4000 ms aborts the request and counts as unreachable", async () => {
    const page = openPage();
    page.$("retry").click();
    await page.clock.tickAsync(3999);
    assert.equal(page.fetches[0].aborted, false);
    assert.equal(page.status(), CONNECTING);
    await page.clock.tickAsync(1);
    await settle();
    assert.equal(page.fetches[0].aborted, true);
    assert.equal(page.status(), STILL_OFFLINE);
    assert.deepEqual(page.nav, []);
    // The next try starts normally: the page is not left busy.
    page.$("retry").click();
    assert.equal(page.fetches.length, 2);
  });

  test("the abort timer is cleared when the request ends either way", async () => {
    for (const mode of ["ok", "fail"]) {
      const page = openPage("", { fetchMode: mode });
      page.$("retry").click();
      await settle();
      assert.equal(page.clock.countTimers(), 1, mode); // only the periodic test is left
      assert.equal(page.fetches[0].aborted, false);
    }
  });

  test("a site that answers with an error status still counts as reachable", async () => {
    const page = openPage();
    page.$("retry").click();
    page.fetches[0].succeed(); // opaque, status 0: nothing of the answer is read
    await settle();
    assert.deepEqual(page.nav, [["replace", HOME]]);
  });

  test("a manual retry during an automatic test shows nothing and starts nothing", async () => {
    const page = openPage();
    await page.clock.tickAsync(10_000);
    assert.equal(page.fetches.length, 1);
    assert.equal(page.status(), "");
    page.$("retry").click();
    focusBody(page);
    press(page, { key: "Enter", code: "Enter" });
    assert.equal(page.fetches.length, 1);
    assert.equal(page.status(), "");
    page.fetches[0].fail();
    await settle();
    assert.equal(page.status(), "", "a failed automatic test leaves the line empty");
    page.$("retry").click();
    assert.equal(page.fetches.length, 2);
    assert.equal(page.status(), CONNECTING);
  });

  test("automatic tests every 10,000 ms keep a manual test's message", async () => {
    const page = openPage("", { fetchMode: "fail" });
    await page.clock.tickAsync(9_999);
    assert.equal(page.fetches.length, 0);
    await page.clock.tickAsync(1);
    await settle();
    assert.equal(page.fetches.length, 1);
    assert.equal(page.status(), "");
    page.$("retry").click();
    await settle();
    assert.equal(page.status(), STILL_OFFLINE);
    await page.clock.tickAsync(10_000);
    await settle();
    assert.equal(page.fetches.length, 3);
    assert.equal(page.status(), STILL_OFFLINE);
    page.fetchMode = "ok";
    await page.clock.tickAsync(10_000);
    await settle();
    assert.equal(page.status(), CONNECTED);
    assert.deepEqual(page.nav, [["replace", HOME]]);
  });

  test("the online event starts an automatic test", async () => {
    const page = openPage(toQuery(`${ORIGIN}/a`));
    page.window.dispatchEvent(new page.window.Event("online"));
    assert.equal(page.fetches.length, 1);
    assert.equal(page.status(), "");
    page.fetches[0].succeed();
    await settle();
    assert.deepEqual(page.nav, [["replace", `${ORIGIN}/a`]]);
  });

  test("the cached button leaves at once, also while a test runs", async () => {
    const page = openPage(toQuery(`${ORIGIN}/b`));
    page.$("retry").click();
    page.$("cached").click();
    assert.deepEqual(page.nav, [["replace", `${ORIGIN}/b`]]);
    assert.equal(page.fetches.length, 1);
  });
});

describe("keys", () => {
  test("Enter on the body runs a manual test", () => {
    const page = openPage();
    focusBody(page);
    const event = press(page, { key: "Enter", code: "Enter" });
    assert.equal(event.defaultPrevented, true);
    assert.equal(page.fetches.length, 1);
    assert.equal(page.status(), CONNECTING);
  });

  test("Enter on a focused button presses that button only", () => {
    const page = openPage(toQuery(`${ORIGIN}/c`));
    const onRetry = press(page, { key: "Enter", code: "Enter" }, page.$("retry"));
    assert.equal(onRetry.defaultPrevented, false);
    assert.equal(page.fetches.length, 1); // the button's click, not a second test
    assert.equal(page.status(), CONNECTING);

    const other = openPage(toQuery(`${ORIGIN}/c`));
    other.$("cached").focus();
    press(other, { key: "Enter", code: "Enter" });
    assert.equal(other.fetches.length, 0);
    assert.deepEqual(other.nav, [["replace", `${ORIGIN}/c`]]);
  });

  const oKeys = [
    ["o", { key: "o" }],
    ["O with Shift", { key: "O", shiftKey: true }],
    ["with every modifier", { key: "o", ctrlKey: true, metaKey: true, altKey: true, shiftKey: true }],
    ["a kana layout", { key: "ら" }],
    ["another Latin layout", { key: "r" }],
  ];
  for (const [name, init] of oKeys) {
    test(`the O key by its code: ${name}`, () => {
      const page = openPage(toQuery(`${ORIGIN}/d`));
      page.$("retry").click(); // also while a test runs
      const event = press(page, { code: "KeyO", ...init }, page.document.body);
      assert.equal(event.defaultPrevented, true);
      assert.deepEqual(page.nav, [["replace", `${ORIGIN}/d`]]);
    });
  }

  test("an o typed by another key does nothing", () => {
    const page = openPage();
    const event = press(page, { key: "o", code: "KeyS" }, page.document.body);
    assert.equal(event.defaultPrevented, false);
    assert.deepEqual(page.nav, []);
    assert.equal(page.fetches.length, 0);
  });

  const composing = [
    ["Enter while composing", { key: "Enter", code: "Enter", isComposing: true }],
    ["O while composing", { key: "o", code: "KeyO", isComposing: true }],
    ["Enter ending a composition (keyCode 229)", { key: "Enter", code: "Enter", keyCode: 229 }],
    ["O ending a composition (keyCode 229)", { key: "o", code: "KeyO", keyCode: 229 }],
  ];
  for (const [name, init] of composing) {
    test(`an input method composing: ${name}`, () => {
      const page = openPage();
      focusBody(page);
      const event = press(page, init);
      assert.equal(event.defaultPrevented, false);
      assert.deepEqual(page.nav, []);
      assert.equal(page.fetches.length, 0);
      assert.equal(page.status(), "");
    });
  }
});
