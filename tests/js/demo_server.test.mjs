// The demonstration site of scripts/run.sh: loopback only, a clear refusal
// of a taken port, the site's pages, and the login provider's authorize,
// answer and PKCE token steps.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { CALLBACK, startDemo } from "../../demo/server.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const certFile = execFileSync(path.join(repo, "scripts/make-dev-cert.sh"), { encoding: "utf8" }).trim();
const keyFile = path.join(path.dirname(certFile), "localhost-key.pem");
const ca = fs.readFileSync(certFile);
const b64url = (buf) => buf.toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

function request(url, { method = "GET", body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, ca, headers }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (text += c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

const connects = (host, port) => new Promise((resolve) => {
  const s = net.connect({ host, port }, () => { s.destroy(); resolve(true); });
  s.on("error", () => resolve(false));
});

describe("demonstration site", () => {
  let demo;
  before(async () => { demo = await startDemo({ certFile, keyFile, sitePort: 0, authPort: 0 }); });
  after(() => demo.close());

  test("listens on 127.0.0.1 only", async () => {
    for (const origin of [demo.siteOrigin, demo.authOrigin]) {
      const port = Number(new URL(origin).port);
      assert.equal(await connects("127.0.0.1", port), true);
      assert.equal(await connects("::1", port), false, `${origin} answers on ::1`);
    }
  });

  test("a taken port is named, and the other server is not left running", async () => {
    const free = await new Promise((r) => { const s = net.createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => r(p)); }); });
    const authPort = Number(new URL(demo.authOrigin).port);
    await assert.rejects(startDemo({ certFile, keyFile, sitePort: free, authPort }), { message: `port ${authPort} is taken` });
    assert.equal(await connects("127.0.0.1", free), false);
  });

  test("serves every page the shell's menus go to, with the manifest and the login origin", async () => {
    for (const p of ["/", "/log", "/dashboard", "/ranking", "/account"]) {
      const r = await request(demo.siteOrigin + p);
      assert.equal(r.status, 200, p);
      assert.match(r.text, /<link rel="manifest" href="\/manifest.webmanifest">/);
      assert.ok(r.text.includes(`window.DEMO_AUTH_ORIGIN = "${demo.authOrigin}"`), p);
    }
    assert.equal((await request(demo.siteOrigin + "/manifest.webmanifest")).status, 200);
    assert.equal((await request(demo.siteOrigin + "/nothing")).status, 404);
  });

  describe("login provider", () => {
    const verifier = b64url(crypto.randomBytes(32));
    const challenge = b64url(crypto.createHash("sha256").update(verifier).digest());
    const good = { provider: "google", redirect_to: CALLBACK, code_challenge: challenge, code_challenge_method: "S256" };
    const authorize = (q) => request(`${demo.authOrigin}/auth/v1/authorize?${new URLSearchParams(q)}`);
    const answer = async (q, yes) => {
      const page = await authorize(q);
      assert.equal(page.status, 200);
      const id = /request=([A-Za-z0-9_-]+)/.exec(page.text)[1];
      return request(`${demo.authOrigin}/auth/v1/answer?request=${id}&answer=${yes ? "yes" : "no"}`);
    };
    const token = (code, code_verifier) => request(`${demo.authOrigin}/auth/v1/token`, {
      method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ code, code_verifier }),
    });

    test("refuses authorize requests the shell would refuse or that lack PKCE", async () => {
      const cases = [
        ["provider in another case", { ...good, provider: "Google" }],
        ["unknown provider", { ...good, provider: "github" }],
        ["callback with a trailing slash", { ...good, redirect_to: CALLBACK + "/" }],
        ["no challenge", { ...good, code_challenge: "" }],
        ["plain challenge method", { ...good, code_challenge_method: "plain" }],
      ];
      for (const [name, q] of cases) assert.equal((await authorize(q)).status, 400, name);
    });

    test("a yes sends a one-time code to the callback that only the right verifier redeems", async () => {
      const r = await answer({ ...good, provider: "custom:line" }, true);
      assert.equal(r.status, 302);
      const back = new URL(r.headers.location);
      assert.equal(`${back.protocol}//${back.host}`, CALLBACK);
      const code = back.searchParams.get("code");
      assert.ok(code);
      assert.equal((await token(code, b64url(crypto.randomBytes(32)))).status, 400, "wrong verifier");
      // A refused attempt used the code up.
      assert.equal((await token(code, verifier)).status, 400, "code after a refusal");

      const again = new URL((await answer(good, true)).headers.location).searchParams.get("code");
      const ok = await token(again, verifier);
      assert.equal(ok.status, 200);
      assert.equal(ok.headers["access-control-allow-origin"], demo.siteOrigin);
      assert.equal(JSON.parse(ok.text).user.provider, "google");
      assert.equal((await token(again, verifier)).status, 400, "code used twice");
    });

    test("a no sends the error access_denied; an answered request cannot be answered again", async () => {
      const page = await authorize(good);
      const id = /request=([A-Za-z0-9_-]+)/.exec(page.text)[1];
      const r = await request(`${demo.authOrigin}/auth/v1/answer?request=${id}&answer=no`);
      assert.equal(r.headers.location, CALLBACK + "?error=access_denied");
      assert.equal((await request(`${demo.authOrigin}/auth/v1/answer?request=${id}&answer=yes`)).status, 400);
    });
  });
});
