// The demonstration site that scripts/run.sh shows in the shell: a small
// Japanese quiz site on https://localhost:8443 and a demonstration login
// provider on https://localhost:8444, both on 127.0.0.1 only, with the
// development certificate. Run: node demo/server.mjs <cert-folder>
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const PAGES = ["/", "/log", "/dashboard", "/ranking", "/account"];
const STATIC = { "/app.js": "text/javascript", "/style.css": "text/css", "/figure.svg": "image/svg+xml" };
export const PROVIDERS = ["google", "azure", "custom:line"];
export const CALLBACK = "com.talvenkoquiz.desktop://auth-callback";
const CODE_LIFETIME_MS = 10 * 60 * 1000;

const send = (res, status, type, body, extra = {}) =>
  res.writeHead(status, { "content-type": type, "cache-control": "no-store", ...extra }).end(body);
const fill = (file, values) =>
  Object.entries(values).reduce((t, [k, v]) => t.replaceAll(`@${k}@`, v), fs.readFileSync(path.join(here, file), "utf8"));
const escapeHtml = (s) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
const base64url = (buf) => buf.toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

function siteHandler(origins) {
  return (req, res) => {
    const url = new URL(req.url, origins.site);
    if (PAGES.includes(url.pathname)) return send(res, 200, "text/html; charset=utf-8", fill("site/index.html", { AUTH_ORIGIN: origins.auth }));
    if (url.pathname === "/manifest.webmanifest")
      return send(res, 200, "application/manifest+json", JSON.stringify({ name: "タルベンコ問題集（デモ）", start_url: "/", lang: "ja" }));
    if (STATIC[url.pathname]) return send(res, 200, STATIC[url.pathname], fs.readFileSync(path.join(here, "site", url.pathname)));
    send(res, 404, "text/plain; charset=utf-8", "ページがありません");
  };
}

// The login provider: an authorize page that asks the user, then sends the
// browser to the callback with a one-time code; a token endpoint that
// checks the code against the page's PKCE verifier.
function authHandler(origins) {
  const requests = new Map(); // request id -> {challenge, state}
  const codes = new Map(); // code -> {challenge, provider, at}
  return (req, res) => {
    const cors = { "access-control-allow-origin": origins.site, "access-control-allow-headers": "content-type", "access-control-allow-methods": "POST" };
    const url = new URL(req.url, origins.auth);
    if (url.pathname === "/auth/v1/authorize" && req.method === "GET") {
      const q = url.searchParams;
      const ok = PROVIDERS.includes(q.get("provider")) && q.get("redirect_to") === CALLBACK &&
        /^[A-Za-z0-9_-]{43}$/.test(q.get("code_challenge") || "") && q.get("code_challenge_method") === "S256";
      if (!ok) return send(res, 400, "text/html; charset=utf-8", fill("login/refused.html", {}));
      const id = base64url(crypto.randomBytes(16));
      requests.set(id, { challenge: q.get("code_challenge"), provider: q.get("provider"), state: q.get("state") });
      return send(res, 200, "text/html; charset=utf-8", fill("login/authorize.html", { PROVIDER: escapeHtml(q.get("provider")), REQUEST: id }));
    }
    if (url.pathname === "/auth/v1/answer" && req.method === "GET") {
      const request = requests.get(url.searchParams.get("request") || "");
      if (!request) return send(res, 400, "text/html; charset=utf-8", fill("login/refused.html", {}));
      requests.delete(url.searchParams.get("request"));
      const back = new URL(CALLBACK);
      if (url.searchParams.get("answer") === "yes") {
        const code = base64url(crypto.randomBytes(24));
        codes.set(code, { ...request, at: Date.now() });
        back.searchParams.set("code", code);
      } else {
        back.searchParams.set("error", "access_denied");
      }
      return send(res, 302, "text/plain", "", { location: back.href });
    }
    if (url.pathname === "/auth/v1/token" && req.method === "OPTIONS") return send(res, 204, "text/plain", "", cors);
    if (url.pathname === "/auth/v1/token" && req.method === "POST") {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        let ask = {};
        try { ask = JSON.parse(body); } catch {}
        const grant = codes.get(String(ask.code));
        codes.delete(String(ask.code));
        const verified = grant && Date.now() - grant.at < CODE_LIFETIME_MS &&
          base64url(crypto.createHash("sha256").update(String(ask.code_verifier)).digest()) === grant.challenge;
        if (!verified) return send(res, 400, "application/json", JSON.stringify({ error: "invalid_grant" }), cors);
        send(res, 200, "application/json", JSON.stringify({
          access_token: base64url(crypto.randomBytes(24)),
          user: { name: "デモ利用者", provider: grant.provider },
        }), cors);
      });
      return;
    }
    send(res, 404, "text/plain; charset=utf-8", "ページがありません");
  };
}

// Starts both servers (port 0: any free port); a port that is taken rejects
// with an error naming it.
export async function startDemo({ certFile, keyFile, host = "127.0.0.1", sitePort = 8443, authPort = 8444 }) {
  const origins = {}; // filled in once the ports are known
  const tls = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) };
  const servers = [];
  for (const [name, port, handler] of [["site", sitePort, siteHandler(origins)], ["auth", authPort, authHandler(origins)]]) {
    const server = https.createServer(tls, handler);
    await new Promise((ok, bad) => {
      server.once("error", (e) => bad(new Error(e.code === "EADDRINUSE" ? `port ${port} is taken` : `port ${port}: ${e.message}`)));
      server.listen({ port, host }, ok);
    }).catch(async (e) => { await Promise.all(servers.map((s) => new Promise((r) => s.close(r)))); throw e; });
    origins[name] = `https://localhost:${server.address().port}`;
    servers.push(server);
  }
  return {
    siteOrigin: origins.site,
    authOrigin: origins.auth,
    close: () => Promise.all(servers.map((s) => new Promise((r) => { s.closeAllConnections(); s.close(r); }))),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const certDir = process.argv[2];
  try {
    const demo = await startDemo({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
    console.error(`demo: site ${demo.siteOrigin}, login provider ${demo.authOrigin} (127.0.0.1 only)`);
    const stop = async () => { await demo.close(); process.exit(0); };
    process.on("SIGTERM", stop);
    process.on("SIGINT", stop);
  } catch (e) {
    console.error(`demo: ${e.message}`);
    process.exit(1);
  }
}
