// A stand-in of the hosted auth provider: HTTPS on loopback with the
// development certificate. Its authorize page shows a small login form; the
// form's answer sends the browser to the redirect_to URL with a fresh code,
// by a plain redirect, by one more https hop first, or by a script that sets
// window.location. In "frames" mode the page also embeds a sandboxed frame
// and a frame of another origin; in "overlay" mode a frame of another origin
// lies over the whole page, so every click lands in it.
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";

const page = (title, body) =>
  `<!doctype html><html lang="ja"><head><meta charset="utf-8"><title>${title}</title></head><body>${body}</body></html>`;

const escape = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

export async function startAuthProvider({ certFile, keyFile, port = 8444 }) {
  const codes = []; // every code handed out
  const authorizeRequests = []; // the query of every authorize request
  const hops = []; // where each hop request was sent on to

  function handler(req, res) {
    const url = new URL(req.url, `https://${req.headers.host}`);
    if (url.pathname === "/auth/v1/authorize" && req.method === "GET") {
      authorizeRequests.push(Object.fromEntries(url.searchParams));
      const redirect = url.searchParams.get("redirect_to") || "";
      const mode = url.searchParams.get("mode") || "redirect";
      res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
      res.end(page("sign in", `<form id="form" method="post" action="/auth/v1/token">
<input type="hidden" name="redirect_to" value="${escape(redirect)}">
<input type="hidden" name="mode" value="${escape(mode)}">
<label>user <input id="user" name="user" autocomplete="username"></label>
<label>password <input id="password" name="password" type="password" autocomplete="current-password"></label>
<button id="submit" type="submit">sign in</button>
</form>${mode === "frames" ? `<iframe id="sandboxed" sandbox="allow-scripts" srcdoc="<p>sandboxed</p>"></iframe>
<iframe id="foreign" src="https://localhost:8445/frame"></iframe>` : ""}${mode === "overlay" ? `<iframe id="overlay"
 src="https://localhost:8445/frame" style="position:fixed;inset:0;width:100%;height:100%;border:0;z-index:10"></iframe>` : ""}`));
      return;
    }
    if (url.pathname === "/auth/v1/token" && req.method === "POST") {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        const form = new URLSearchParams(body);
        const code = "stand-in-code-" + crypto.randomBytes(12).toString("hex");
        codes.push(code);
        const target = `${form.get("redirect_to")}?code=${code}`;
        const mode = form.get("mode");
        if (mode === "hop") {
          res.writeHead(302, { location: `/auth/v1/hop?to=${encodeURIComponent(target)}` }).end();
        } else if (mode === "script") {
          res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
          res.end(page("signed in", `<script>setTimeout(function(){window.location=${JSON.stringify(target)};},50);</script>`));
        } else {
          res.writeHead(302, { location: target }).end();
        }
      });
      return;
    }
    if (url.pathname === "/auth/v1/hop") {
      hops.push(url.searchParams.get("to"));
      res.writeHead(302, { location: url.searchParams.get("to") }).end();
      return;
    }
    res.writeHead(404, { "content-type": "text/plain" }).end("not found");
  }

  const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, handler);
  await new Promise((ok, bad) => { server.once("error", bad); server.listen({ port, host: "::", ipv6Only: false }, ok); });
  return {
    origin: `https://localhost:${port}`,
    codes,
    authorizeRequests,
    hops,
    async close() { server.closeAllConnections?.(); await new Promise((ok) => server.close(() => ok())); },
  };
}
