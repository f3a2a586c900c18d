// A stand-in of the site for end-to-end runs: HTTPS on loopback with the
// development certificate, the same pages on a second HTTPS port (another
// origin) and on plain HTTP. Pages report to the server and take scripts to
// run from it, so a test can drive what the page does; the site's pages can
// be served with a Content-Security-Policy.
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const pagesDir = path.join(here, "pages");

// `page(req, res)`, when given, may answer a request first (it returns true
// when it did): a page of a benchmark's own, say.
export async function startStandin({ certFile, keyFile, sitePort = 8443, otherPort = 8445, httpPort = 8080, page = null }) {
  const reports = [];
  const pings = []; // requests of the manifest (the offline page's reachability test)
  const requests = []; // every request each server received: {origin, url, referer, at}
  let policy = null; // the Content-Security-Policy of the site's pages, while set
  let heldPings = null; // while set: the answers the offline page's pings wait for
  let reportDelay = 0; // ms the answer to each report waits (the report is taken at once)
  let resultsToLose = 0; // the next result reports taken as if lost on the way
  const waiters = new Set();
  const polls = []; // pending control long-polls: {pageId, href, res}
  const tasks = new Map(); // taskId -> {resolve}
  let nextTask = 1;

  // What the site heard and was told from `since` on: tells a page that
  // never came, or one that went, from a report lost on the way.
  const heardSince = (since) => {
    const heard = requests.filter((r) => r.at >= since).slice(-12)
      .map((r) => `+${r.at - since} ms ${r.origin}${r.url.slice(0, 80)}`);
    const told = reports.filter((r) => r.at >= since).slice(-12)
      .map((r) => `+${r.at - since} ms ${r.kind}${r.data && r.data.cmd ? " " + r.data.cmd : ""} ${String(r.href || "").slice(0, 60)} (page ${r.pageId})`);
    return `--- the site's requests ---\n${heard.join("\n") || "(none)"}\n--- its reports ---\n${told.join("\n") || "(none)"}`;
  };

  const notify = () => {
    for (const w of [...waiters]) {
      const hit = reports.find(w.pred);
      if (hit) { waiters.delete(w); clearTimeout(w.timer); w.resolve(hit); }
    }
  };

  function handler(req, res) {
    const url = new URL(req.url, `https://${req.headers.host}`);
    requests.push({ origin: `${req.socket.encrypted ? "https" : "http"}://${req.headers.host}`, url: req.url, referer: req.headers.referer || null, at: Date.now() });
    if (page && page(req, res)) return;
    if (url.pathname === "/redirect") {
      res.writeHead(302, { location: url.searchParams.get("to") || "/", "cache-control": "no-store" }).end();
      return;
    }
    if (url.pathname === "/report" && req.method === "POST") {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        let r;
        try { r = JSON.parse(body); } catch { r = { kind: "bad", body }; }
        r.origin = `${req.socket.encrypted ? "https" : "http"}://${req.headers.host}`;
        r.at = Date.now();
        const answer = () => { if (!res.destroyed) res.writeHead(204, { "access-control-allow-origin": "*" }).end(); };
        if (r.kind === "result") {
          // Never answered nor kept: the page sees a report that does not settle.
          if (resultsToLose > 0) { resultsToLose--; return; }
          // A copy sent again after the first was taken.
          if (!tasks.has(r.taskId)) { answer(); return; }
        }
        reports.push(r);
        if (r.kind === "result") { tasks.get(r.taskId).resolve(r); tasks.delete(r.taskId); }
        notify();
        if (reportDelay) setTimeout(answer, reportDelay);
        else answer();
      });
      return;
    }
    if (req.method === "OPTIONS") {
      res.writeHead(204, { "access-control-allow-origin": "*", "access-control-allow-methods": "GET, POST", "access-control-allow-headers": "content-type" }).end();
      return;
    }
    if (url.pathname === "/control") {
      const poll = { pageId: url.searchParams.get("pageId"), href: url.searchParams.get("href"), top: url.searchParams.get("top") === "1", res };
      polls.push(poll);
      req.on("close", () => { const i = polls.indexOf(poll); if (i >= 0) polls.splice(i, 1); });
      return;
    }
    if (url.pathname === "/manifest.webmanifest") {
      pings.push({ at: Date.now(), url: req.url, origin: req.headers.origin || null, cache: req.headers["cache-control"] || null });
      const answer = () => {
        if (res.destroyed) return;
        res.writeHead(200, { "content-type": "application/manifest+json", "cache-control": "no-store" });
        res.end(JSON.stringify({ name: "stand-in", start_url: "/" }));
      };
      if (heldPings && url.searchParams.has("ping")) heldPings.push(answer);
      else answer();
      return;
    }
    if (url.pathname === "/task.js") {
      const task = tasks.get(Number(url.searchParams.get("id")));
      res.writeHead(task ? 200 : 404, { "content-type": "text/javascript", "cache-control": "no-store" });
      res.end(task ? `window.__standinTask(${Number(url.searchParams.get("id"))}, async function(){${task.code}\n});` : "");
      return;
    }
    if (url.pathname === "/slow") {
      setTimeout(() => res.writeHead(200, { "content-type": "text/plain" }).end("slow"), Number(url.searchParams.get("ms") || 1000));
      return;
    }
    let file = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    if (!/^[a-z0-9-]+(\.html|\.js|\.png)?$/.test(file)) file = "index.html";
    if (!path.extname(file)) file += ".html";
    const full = path.join(pagesDir, file);
    if (!fs.existsSync(full)) { res.writeHead(404, { "content-type": "text/plain" }).end("not found"); return; }
    const type = file.endsWith(".js") ? "text/javascript" : file.endsWith(".png") ? "image/png" : "text/html; charset=utf-8";
    let text = fs.readFileSync(full);
    if (type.startsWith("text/html")) text = Buffer.from(text.toString("utf8").replaceAll("@OTHER_ORIGIN@", `https://localhost:${otherPort}`));
    const headers = { "content-type": type, "cache-control": "no-store" };
    if (policy && type.startsWith("text/html") && req.socket.encrypted && req.socket.localPort === sitePort) {
      headers["content-security-policy"] = policy.replaceAll("@OTHER_ORIGIN@", `https://localhost:${otherPort}`);
    }
    res.writeHead(200, headers);
    res.end(text);
  }

  const tls = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) };
  const servers = [https.createServer(tls, handler), https.createServer(tls, handler), http.createServer(handler)];
  // Every socket of the site, TLS handshakes included: closeAllConnections
  // reaches only those that have become HTTP connections, and close() waits
  // for the rest.
  const siteSockets = new Set();
  servers[0].on("connection", (socket) => { siteSockets.add(socket); socket.on("close", () => siteSockets.delete(socket)); });
  const ports = [sitePort, otherPort, httpPort];
  await Promise.all(servers.map((s, i) => new Promise((ok, bad) => { s.once("error", bad); s.listen({ port: ports[i], host: "::", ipv6Only: false }, ok); })));

  const api = {
    siteOrigin: `https://localhost:${sitePort}`,
    otherOrigin: `https://localhost:${otherPort}`,
    httpOrigin: `http://localhost:${httpPort}`,
    reports,
    pings,
    requests,
    // Resolves with the first report that satisfies `pred`, past or future.
    waitFor(pred, ms = 20000, what = "report") {
      const hit = reports.find(pred);
      if (hit) return Promise.resolve(hit);
      return new Promise((resolve, reject) => {
        const w = { pred, resolve };
        const since = Date.now();
        w.timer = setTimeout(() => {
          waiters.delete(w);
          reject(new Error(`timed out waiting for ${what}\n${heardSince(since)}`));
        }, ms);
        waiters.add(w);
      });
    },
    // Runs `code` (the body of an async function) in a page whose href
    // satisfies `match`; resolves with {result, error}.
    async run(code, { match = () => true, ms = 20000 } = {}) {
      const deadline = performance.now() + ms;
      const asked = Date.now();
      for (;;) {
        const i = polls.findIndex((p) => match(p.href, p));
        if (i >= 0) {
          const poll = polls.splice(i, 1)[0];
          const taskId = nextTask++;
          const done = new Promise((resolve) => tasks.set(taskId, { resolve, code }));
          poll.res.writeHead(200, { "content-type": "application/json", "access-control-allow-origin": "*", "cache-control": "no-store" });
          poll.res.end(JSON.stringify({ taskId, code }));
          const left = deadline - performance.now();
          const handed = Date.now();
          const timedOut = () => new Error(`task timed out: ${code}\nhanded to page ${poll.pageId} (${poll.href})\n${heardSince(handed)}`);
          const r = await Promise.race([done, new Promise((_, bad) => setTimeout(() => bad(timedOut()), Math.max(left, 1000)))]);
          return { result: r.data?.result, error: r.data?.error };
        }
        if (performance.now() > deadline) {
          const open = polls.map((p) => `page ${p.pageId} (${p.top ? "top" : "frame"}) ${p.href}`);
          throw new Error(`no page to run in: ${code}\n--- polls open ---\n${open.join("\n") || "(none)"}\n${heardSince(asked)}`);
        }
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    clear() { reports.length = 0; },
    // Answers each later report only after `ms` (0: at once), so a page's
    // report is still in flight when the page does something next.
    delayReports(ms) { reportDelay = ms; },
    // The next `n` result reports are taken and then neither answered nor
    // kept, as a report the engine drops on the way.
    loseResults(n) { resultsToLose = n; },
    // The Content-Security-Policy the site's pages are served with (null: none).
    setPolicy(text) { policy = text; },
    // Closes the site's listening socket and its connections until siteUp()
    // (the other origins stay up): the site cannot be reached at all.
    async siteDown() {
      for (const p of polls.splice(0)) p.res.destroy();
      await new Promise((ok) => {
        servers[0].close(() => ok());
        servers[0].closeAllConnections();
        for (const socket of siteSockets) socket.destroy();
      });
    },
    async siteUp() {
      if (servers[0].listening) return;
      await new Promise((ok, bad) => {
        servers[0].once("error", bad);
        servers[0].listen({ port: sitePort, host: "::", ipv6Only: false }, () => { servers[0].off("error", bad); ok(); });
      });
    },
    // The site's port answers with this certificate and key from now on
    // (none: the development certificate again); connections made before
    // are dropped, so every next request meets it.
    useCertificate(certificate = null) {
      servers[0].setSecureContext(certificate ? { cert: fs.readFileSync(certificate.certFile), key: fs.readFileSync(certificate.keyFile) } : tls);
      for (const p of polls.splice(0)) p.res.destroy();
      servers[0].closeAllConnections();
      for (const socket of siteSockets) socket.destroy();
    },
    // While held, the offline page's reachability tests get no answer, so a
    // test can look at the page before it leaves; releasing answers them.
    holdPings(on) {
      if (on) { heldPings = heldPings || []; return; }
      const waiting = heldPings || [];
      heldPings = null;
      for (const answer of waiting) answer();
    },
    async close() {
      for (const p of polls.splice(0)) p.res.destroy();
      await Promise.all(servers.map((s) => new Promise((ok) => { s.closeAllConnections?.(); s.close(() => ok()); })));
    },
  };
  return api;
}
