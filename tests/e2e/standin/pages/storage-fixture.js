// Site-side helpers for the storage tests: fill IndexedDB and local storage
// with values of every kind the snapshot script handles, read everything back
// as live values, and compare two such readings deeply (Blobs by their bytes).
(function () {
  "use strict";

  function request(req) {
    return new Promise(function (resolve, reject) {
      req.onsuccess = function () { resolve(req.result); };
      req.onerror = function () { reject(req.error); };
    });
  }

  function done(tx) {
    return new Promise(function (resolve, reject) {
      tx.oncomplete = function () { resolve(); };
      tx.onabort = function () { reject(tx.error || new Error("aborted")); };
      tx.onerror = function () {};
    });
  }

  // Opens `name` at `version`, running `upgrade(db, tx)` when it is new or older.
  function open(name, version, upgrade) {
    return new Promise(function (resolve, reject) {
      var req = version === undefined ? indexedDB.open(name) : indexedDB.open(name, version);
      req.onupgradeneeded = function () { if (upgrade) upgrade(req.result, req.transaction); };
      req.onsuccess = function () { resolve(req.result); };
      req.onerror = function () { reject(req.error); };
      req.onblocked = function () { reject(new Error("blocked: " + name)); };
    });
  }

  function remove(name) {
    return new Promise(function (resolve, reject) {
      var req = indexedDB.deleteDatabase(name);
      req.onsuccess = function () { resolve(); };
      req.onerror = function () { reject(req.error); };
      req.onblocked = function () { reject(new Error("delete blocked: " + name)); };
    });
  }

  // Fills a store in one transaction: [key or undefined, value] pairs.
  async function fill(db, store, pairs) {
    var tx = db.transaction([store], "readwrite");
    var s = tx.objectStore(store);
    var keys = pairs.map(function (p) { return p[0] === undefined ? s.add(p[1]) : s.keyPath !== null ? s.put(p[1]) : s.put(p[1], p[0]); });
    await done(tx);
    return keys.map(function (r) { return r.result; });
  }

  function bytes(n, seed) {
    var b = new Uint8Array(n);
    var x = seed >>> 0 || 1;
    for (var i = 0; i < n; i++) { x = (x * 1103515245 + 12345) >>> 0; b[i] = x >>> 24; }
    return b;
  }

  var STUDY_TEXT = JSON.stringify({ answers: 5, autoLocalV2: { deviceId: "dev-a" }, privateHistoryV1: [{ q: 1, at: 17 }] });
  var FILE_TIME = 1700000000123;

  // The values written, kept as live objects so a later reading can be
  // compared with what the site stored.
  function values() {
    var buf = new ArrayBuffer(16);
    new Uint8Array(buf).set([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]);
    var dollar = { $x: 1, plain: "a" };
    return {
      sessions: [
        { id: 1, day: "2024-05-01", n: 1, tags: ["a", "b"], at: new Date(Date.UTC(2024, 4, 1, 9, 30)), nested: { deep: { list: [1, { x: "y" }, null] } } },
        { id: 2, day: "2024-05-02", n: 1, tags: ["b"], at: new Date(0), nested: {} },
        { id: 3, day: "2024-05-02", n: 2, tags: [], at: new Date(-1), nested: { "日本語": "値", "__proto__x": 1 } },
      ],
      ledger: [["talvenko-study-v1", STUDY_TEXT], ["other", "text"], [7, { kept: true }]],
      plans: [
        { title: "N1", map: new Map([["a", 1], [2, { b: [3] }], [new Date(5), new Set([1, "x"])]]), set: new Set(["s", 2, null]) },
        { title: "numbers", negZero: -0, nan: NaN, inf: Infinity, ninf: -Infinity, big: 12345678901234567890n, undef: undefined, dollar: dollar },
        { title: "nested", list: [[1, [2, [3]]], { a: { b: { c: "d" } } }], date: new Date(Date.UTC(1999, 11, 31, 23, 59, 59, 999)) },
      ],
      attachments: [
        [["exam", 1], { blob: new Blob(["hello"], { type: "text/plain" }), empty: new Blob([]) }],
        [["exam", 2], { file: new File(["abc"], "メモ.txt", { type: "text/plain", lastModified: FILE_TIME }) }],
        [["exam", 3], { part: new Uint8Array(buf, 4, 4), f64: new Float64Array([1.5, -0, NaN]), dv: new DataView(new ArrayBuffer(3)), b64: new BigInt64Array([-1n, 2n]), ab: buf.slice(0), u16: new Uint16Array([65535, 1]) }],
        [["exam", "z"], { binary: new Blob([bytes(256, 3)], { type: "application/octet-stream" }) }],
        [new Date(Date.UTC(2020, 0, 1)), "date key"],
        [-5.5, "number key"],
        [new Uint8Array([1, 2, 250]).buffer, "binary key"],
        ["", "empty key"],
      ],
      files: [
        { name: "one", blob: new Blob([bytes(70000, 1)], { type: "image/png" }) },
        { name: "two", file: new File([bytes(32768, 2)], "two.bin", { type: "", lastModified: FILE_TIME + 1 }) },
      ],
      paid: [["set-1", "purchased text"]],
      local: [["theme", "dark"], ["日本語キー", "値 ✓"], ["talvenko-study-v1", STUDY_TEXT], ["tvk-device-v1", "dev-1"], ["sb-x-auth-token", "secret"], ["empty", ""]],
    };
  }

  async function seed() {
    var v = values();
    var study = await open("talvenko-study-v2", 2, function (db) {
      var s = db.createObjectStore("sessions", { keyPath: "id" });
      s.createIndex("byDay", "day");
      s.createIndex("byTags", "tags", { multiEntry: true });
      s.createIndex("byPair", ["day", "n"], { unique: true });
      db.createObjectStore("ledger");
    });
    await fill(study, "sessions", v.sessions.map(function (r) { return [r.id, r]; }));
    await fill(study, "ledger", v.ledger);
    study.close();

    var plans = await open("tvk-exam-plans-v1", 3, function (db) {
      db.createObjectStore("plans", { keyPath: "id", autoIncrement: true }).createIndex("byTitle", "title", { unique: true });
      db.createObjectStore("attachments");
    });
    var planKeys = await fill(plans, "plans", v.plans.map(function (r) { return [undefined, r]; }));
    await fill(plans, "attachments", v.attachments);
    plans.close();

    var media = await open("talvenko-media-v1", 1, function (db) {
      db.createObjectStore("files", { autoIncrement: true }).createIndex("byName", "name");
    });
    await fill(media, "files", v.files.map(function (r) { return [undefined, r]; }));
    media.close();

    var paid = await open("talvenko-paid-v1", 1, function (db) { db.createObjectStore("texts"); });
    await fill(paid, "texts", v.paid);
    paid.close();

    v.local.forEach(function (kv) { localStorage.setItem(kv[0], kv[1]); });
    window.__written = v;
    return { planKeys: planKeys };
  }

  async function readStore(db, name) {
    var tx = db.transaction([name], "readonly");
    var s = tx.objectStore(name);
    var out = {
      keyPath: s.keyPath === null ? null : typeof s.keyPath === "string" ? s.keyPath : Array.from(s.keyPath),
      autoIncrement: s.autoIncrement,
      indexes: {},
      records: [],
    };
    var cursor = s.openCursor();
    cursor.onsuccess = function () {
      var c = cursor.result;
      if (!c) return;
      out.records.push([c.primaryKey, c.value]);
      c.continue();
    };
    Array.from(s.indexNames).sort().forEach(function (n) {
      var ix = s.index(n);
      var entry = { keyPath: typeof ix.keyPath === "string" ? ix.keyPath : Array.from(ix.keyPath), unique: ix.unique, multiEntry: ix.multiEntry, entries: [] };
      out.indexes[n] = entry;
      // What the index itself holds, so that a restore must have rebuilt it.
      var ic = ix.openKeyCursor();
      ic.onsuccess = function () {
        var c = ic.result;
        if (!c) return;
        entry.entries.push([c.key, c.primaryKey]);
        c.continue();
      };
    });
    await done(tx);
    return out;
  }

  // Everything the origin stores, as live values.
  async function state() {
    var listed = await indexedDB.databases();
    var out = { databases: {}, localStorage: {} };
    var names = listed.map(function (d) { return d.name; }).sort();
    for (var i = 0; i < names.length; i++) {
      var db = await open(names[i]);
      var entry = { version: db.version, stores: {} };
      var stores = Array.from(db.objectStoreNames).sort();
      for (var j = 0; j < stores.length; j++) entry.stores[stores[j]] = await readStore(db, stores[j]);
      db.close();
      out.databases[names[i]] = entry;
    }
    // The engine's key order is its own; sorted, two readings compare.
    var keys = [];
    for (var k = 0; k < localStorage.length; k++) keys.push(localStorage.key(k));
    keys.sort().forEach(function (key) { out.localStorage[key] = localStorage.getItem(key); });
    return out;
  }

  function tagOf(v) { return Object.prototype.toString.call(v); }

  async function blobBytes(b) { return new Uint8Array(await b.arrayBuffer()); }

  function sameBytes(a, b) {
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  // Deep comparison of two live values; pushes "path: why" texts to `out`.
  async function compare(a, b, path, out) {
    if (out.length >= 50) return;
    var ta = tagOf(a), tb = tagOf(b);
    if (ta !== tb) { out.push(path + ": " + ta + " vs " + tb); return; }
    if (a === null || typeof a !== "object") {
      if (!Object.is(a, b)) out.push(path + ": " + String(a) + " vs " + String(b));
      return;
    }
    if (ta === "[object Date]") {
      if (!Object.is(a.getTime(), b.getTime())) out.push(path + ": date " + a.getTime() + " vs " + b.getTime());
      return;
    }
    if (ta === "[object Blob]" || ta === "[object File]") {
      if (a.type !== b.type) out.push(path + ".type: " + a.type + " vs " + b.type);
      if (ta === "[object File]") {
        if (a.name !== b.name) out.push(path + ".name: " + a.name + " vs " + b.name);
        if (a.lastModified !== b.lastModified) out.push(path + ".lastModified: " + a.lastModified + " vs " + b.lastModified);
      }
      if (!sameBytes(await blobBytes(a), await blobBytes(b))) out.push(path + ": blob bytes differ (" + a.size + " vs " + b.size + ")");
      return;
    }
    if (ta === "[object ArrayBuffer]") {
      if (!sameBytes(new Uint8Array(a), new Uint8Array(b))) out.push(path + ": buffer bytes differ");
      return;
    }
    if (ArrayBuffer.isView(a)) {
      if (a.constructor.name !== b.constructor.name) out.push(path + ": view " + a.constructor.name + " vs " + b.constructor.name);
      if (!sameBytes(new Uint8Array(a.buffer, a.byteOffset, a.byteLength), new Uint8Array(b.buffer, b.byteOffset, b.byteLength))) {
        out.push(path + ": view bytes differ");
      }
      return;
    }
    if (ta === "[object Map]" || ta === "[object Set]") {
      var ea = Array.from(a.entries()), eb = Array.from(b.entries());
      if (ea.length !== eb.length) { out.push(path + ": size " + ea.length + " vs " + eb.length); return; }
      for (var m = 0; m < ea.length; m++) await compare(ea[m], eb[m], path + "{" + m + "}", out);
      return;
    }
    if (Array.isArray(a)) {
      if (a.length !== b.length) { out.push(path + ": length " + a.length + " vs " + b.length); return; }
      for (var i = 0; i < a.length; i++) await compare(a[i], b[i], path + "[" + i + "]", out);
      return;
    }
    var ka = Object.keys(a), kb = Object.keys(b);
    if (ka.join("\u0000") !== kb.join("\u0000")) { out.push(path + ": keys " + JSON.stringify(ka) + " vs " + JSON.stringify(kb)); return; }
    for (var j = 0; j < ka.length; j++) await compare(a[ka[j]], b[ka[j]], path + "." + ka[j], out);
  }

  async function differences(a, b) {
    var out = [];
    await compare(a, b, "$", out);
    return out;
  }

  // A JSON form of a live value that keeps its kind, for comparisons across
  // page loads and processes.
  async function describe(v) {
    var t = tagOf(v);
    if (v === undefined) return ["undefined"];
    if (typeof v === "number") return Object.is(v, -0) ? ["-0"] : Number.isFinite(v) ? v : ["num", String(v)];
    if (typeof v === "bigint") return ["bigint", String(v)];
    if (v === null || typeof v !== "object") return v;
    if (t === "[object Date]") return ["date", v.getTime()];
    if (t === "[object Blob]" || t === "[object File]") {
      return [t, v.type, t === "[object File]" ? v.name : null, t === "[object File]" ? v.lastModified : null, Array.from(await blobBytes(v)).join(",")];
    }
    if (t === "[object ArrayBuffer]") return ["buffer", Array.from(new Uint8Array(v)).join(",")];
    if (ArrayBuffer.isView(v)) return ["view", v.constructor.name, Array.from(new Uint8Array(v.buffer, v.byteOffset, v.byteLength)).join(",")];
    var i, out = [];
    if (t === "[object Map]" || t === "[object Set]") {
      var e = Array.from(v.entries());
      for (i = 0; i < e.length; i++) out.push(await describe(e[i]));
      return [t, out];
    }
    if (Array.isArray(v)) {
      for (i = 0; i < v.length; i++) out.push(await describe(v[i]));
      return ["array", out];
    }
    var keys = Object.keys(v);
    for (i = 0; i < keys.length; i++) out.push([keys[i], await describe(v[keys[i]])]);
    return ["object", out];
  }

  window.fixture = { open: open, remove: remove, fill: fill, bytes: bytes, request: request, done: done, seed: seed, state: state, differences: differences, describe: describe, FILE_TIME: FILE_TIME };
})();
