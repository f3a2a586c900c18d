// Ask-AI from the real program: the site hands TvkDesktop.focusAiTab a link,
// and, the default browser being neither Safari nor Chrome, the link opens in
// it the ordinary way, in the parser's form.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { sleep, until } from "./lib/harness.mjs";
import { isTop, topLoad, useStandin, withShell } from "./lib/shell_fixture.mjs";

const site = useStandin();

const askAi = (url) =>
  site.run(`return await window.TvkDesktop.focusAiTab(${JSON.stringify(url)});`, { match: isTop(site.siteOrigin) });

describe("ask-AI tab", () => {
  test("an AI link opens in the default browser, exactly as parsed; other links are refused", async () => {
    const t0 = Date.now();
    await withShell([], async (shell, home) => {
      await site.waitFor(topLoad(t0, site.siteOrigin), 30000, "site page load");

      const link = "https://chatgpt.com/?q=%E6%BC%A2%E5%AD%97%E3%81%AE%E8%AA%AD%E3%81%BF&hints=search#answer";
      assert.deepEqual(await askAi(link), { result: "external", error: undefined });
      await until("the fake browser to get the link", () => home.opened().includes(link));

      const search = await askAi("HTTPS://WWW.Google.com:443/search/../search?q=a b");
      assert.equal(search.result, "external");
      await until("the search link", () => home.opened().includes("https://www.google.com/search?q=a%20b"));

      for (const refused of ["http://chatgpt.com/", "https://chatgpt.com:8443/", "https://user@gemini.google.com/",
        "https://chat.openai.com/", "javascript:alert(1)", "not a url"]) {
        assert.deepEqual(await askAi(refused), { result: undefined, error: "このリンクは開けません" }, refused);
      }
      await sleep(300);  // a wrongly opened link would have reached the browser by now
      assert.deepEqual(home.opened(), [link, "https://www.google.com/search?q=a%20b"]);
      assert.doesNotMatch(shell.out.stderr, /osascript/);
    });
  });
});
