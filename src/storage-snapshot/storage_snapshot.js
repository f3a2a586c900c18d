/*
 * Storage snapshot: copies the site's local storage and IndexedDB databases
 * into one JSON document and writes such a document back, with a rollback to
 * the copy taken just before. Also the driver of the shell's storage jobs.
 *
 * Runs as a plain script or as the body of the shell's origin guard. Every page
 * facility is reached through `window`, so nothing here depends on free globals
 * other than the language's own built-ins.
 */
(function () {
  "use strict";

  var G = typeof window !== "undefined" && window ? window : undefined;
  if (!G || "TvkStorageSnapshot" in G) return;

  var FORMAT = "talvenko-storage-snapshot/1";
  var MAX_BYTES = 150 * 1024 * 1024;
  var LS_SECRET = [/^tvk-cloud-beta-auth-v1/, /^sb-/, /code-verifier/i, /^tvk-desktop-auth-/];
  var LS_DEVICE = [/^tvk-sync-device-v1$/, /^tvk-device-v1$/, /-subscription-v1$/];
  var IDB_EXCLUDED = ["talvenko-paid-v1"];
  var STUDY_LS = "talvenko-study-v1";
  var STUDY_DB = "talvenko-study-v2";
  var STUDY_STORE = "ledger";
  var STUDY_LOCK = "tvk-study-write-v2";
  var PRIVATE_HISTORY = "privateHistoryV1";
  var TYPED = [
    "Int8Array", "Uint8Array", "Uint8ClampedArray", "Int16Array", "Uint16Array",
    "Int32Array", "Uint32Array", "Float32Array", "Float64Array",
    "BigInt64Array", "BigUint64Array",
  ];
  var BASE64_SLICE = 0x8000;
  // Records asked for at once: bounds what a store's raw values hold.
  var READ_BATCH = 10000;
  // The canonical text goes to UTF-8 in pieces of about this many characters,
  // into byte chunks growing to the largest size: no string of a whole store
  // is ever made. A text of more than EXACT_AFTER bytes is measured first and
  // then written again into one buffer of its size, which spares the copy of
  // all its chunks into one.
  var TEXT_PIECE = 0x10000;
  var CHUNK_MIN = 0x10000;
  var CHUNK_MAX = 0x400000;
  var EXACT_AFTER = 0x1000000;
  // The engine's own base64, where it has one, is many times faster.
  var BUILTIN_BASE64 = typeof Uint8Array.prototype.toBase64 === "function" && typeof Uint8Array.fromBase64 === "function";
  var FIXED_DATABASES = ["talvenko-study-v2", "tvk-exam-plans-v1", "talvenko-media-v1"];

  // Constructors by name; the ones an engine lacks stay undefined.
  var VIEWS = {
    Int8Array: typeof Int8Array === "function" ? Int8Array : undefined,
    Uint8Array: typeof Uint8Array === "function" ? Uint8Array : undefined,
    Uint8ClampedArray: typeof Uint8ClampedArray === "function" ? Uint8ClampedArray : undefined,
    Int16Array: typeof Int16Array === "function" ? Int16Array : undefined,
    Uint16Array: typeof Uint16Array === "function" ? Uint16Array : undefined,
    Int32Array: typeof Int32Array === "function" ? Int32Array : undefined,
    Uint32Array: typeof Uint32Array === "function" ? Uint32Array : undefined,
    Float32Array: typeof Float32Array === "function" ? Float32Array : undefined,
    Float64Array: typeof Float64Array === "function" ? Float64Array : undefined,
    BigInt64Array: typeof BigInt64Array === "function" ? BigInt64Array : undefined,
    BigUint64Array: typeof BigUint64Array === "function" ? BigUint64Array : undefined,
    DataView: typeof DataView === "function" ? DataView : undefined,
  };

  var MSG = {
    FORMAT: "バックアップの形式が違います",
    UNREADABLE: "バックアップを読み取れません",
    TOO_LARGE: "バックアップが大きすぎます",
    ORIGIN: "別のサイトのバックアップは戻せません",
    SECRET: "ログイン情報を含むバックアップは戻せません",
    CORRUPT: "バックアップが壊れているため使えません",
    VERSION: "保存領域の版が違うため戻せません",
    IDB_SCHEMA: "保存領域の構成が違うため戻せません",
    IDB_BLOCKED_WRITE: "別の画面が保存領域を使っています。ほかの画面を閉じてください",
    IDB_BLOCKED: "別の画面が保存領域を使っています",
    IDB_OPEN: "保存領域を開けません",
    IDB_ERROR: "保存領域を読めません",
    IDB_ABORT: "保存が取り消されました",
    QUOTA: "保存容量が足りません",
    UNSUPPORTED_VALUE: "保存できない形式の値があります",
    NO_PRE: "戻す前の控えがありません",
    VERIFY: "戻した内容が一致しません",
  };

  var hasOwn = Object.prototype.hasOwnProperty;
  var toTag = Object.prototype.toString;

  function fail(code, message) {
    var e = new Error(message);
    e.code = code;
    return e;
  }

  function codeOf(e) {
    return e && typeof e.code === "string" && e.code !== "" ? e.code : null;
  }

  function own(o, k) {
    return o !== null && typeof o === "object" && hasOwn.call(o, k);
  }

  // Plain assignment would turn a "__proto__" key into a prototype change, or
  // run an inherited setter; it is used only where the key is nowhere yet, as
  // it is much faster.
  function setOwn(o, k, v) {
    if (k in o) Object.defineProperty(o, k, { value: v, writable: true, enumerable: true, configurable: true });
    else o[k] = v;
  }

  function isPlainRecord(v) {
    return v !== null && typeof v === "object" && !Array.isArray(v);
  }

  function matchesAny(patterns, key) {
    for (var i = 0; i < patterns.length; i++) if (patterns[i].test(key)) return true;
    return false;
  }

  function protectedKey(key, mode) {
    return matchesAny(LS_SECRET, key) || (mode === "transfer" && matchesAny(LS_DEVICE, key));
  }

  function modeOf(options, other) {
    return options && options.mode === "transfer" ? "transfer" : other;
  }

  // ---- study data -------------------------------------------------------

  function studyParts(text) {
    if (typeof text !== "string") return undefined;
    var v;
    try {
      v = JSON.parse(text);
    } catch (e) {
      return undefined;
    }
    return isPlainRecord(v) ? v : undefined;
  }

  function privateValue(text) {
    var o = studyParts(text);
    return o && hasOwn.call(o, PRIVATE_HISTORY) ? o[PRIVATE_HISTORY] : undefined;
  }

  function withoutPrivate(text) {
    var o = studyParts(text);
    if (!o || !hasOwn.call(o, PRIVATE_HISTORY)) return text;
    delete o[PRIVATE_HISTORY];
    return JSON.stringify(o);
  }

  function privateOnly(text) {
    var o = studyParts(text);
    if (!o) return false;
    var keys = Object.keys(o);
    return keys.length === 1 && keys[0] === PRIVATE_HISTORY;
  }

  function privateRecordText(kept) {
    var o = {};
    o[PRIVATE_HISTORY] = kept;
    return JSON.stringify(o);
  }

  function cleanStudyRecord(records) {
    var out = [];
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      if (Array.isArray(r) && r[0] === STUDY_LS && typeof r[1] === "string") {
        if (privateOnly(r[1])) continue;
        out.push([r[0], withoutPrivate(r[1])]);
      } else {
        out.push(r);
      }
    }
    return out;
  }

  function preserveStudyRecords(records, kept) {
    var cleaned = cleanStudyRecord(records);
    if (kept === undefined) return cleaned;
    var found = false;
    for (var i = 0; i < cleaned.length; i++) {
      var r = cleaned[i];
      if (Array.isArray(r) && r[0] === STUDY_LS && typeof r[1] === "string") {
        var o = studyParts(r[1]) || {};
        o[PRIVATE_HISTORY] = kept;
        cleaned[i] = [r[0], JSON.stringify(o)];
        found = true;
      }
    }
    if (!found) cleaned.push([STUDY_LS, privateRecordText(kept)]);
    return cleaned;
  }

  function withLocalPrivate(text, existing) {
    var kept = privateValue(existing);
    if (kept === undefined) return withoutPrivate(text);
    var o = studyParts(withoutPrivate(text)) || {};
    o[PRIVATE_HISTORY] = kept;
    return JSON.stringify(o);
  }

  // ---- base64 ------------------------------------------------------------

  function toBase64(bytes) {
    if (BUILTIN_BASE64) return bytes.toBase64();
    var parts = [];
    for (var i = 0; i < bytes.length; i += BASE64_SLICE) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + BASE64_SLICE)));
    }
    return G.btoa(parts.join(""));
  }

  function fromBase64(text) {
    if (BUILTIN_BASE64) return Uint8Array.fromBase64(String(text));
    var bin = G.atob(String(text));
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }

  function readBlob(blob) {
    if (typeof blob.arrayBuffer === "function") return blob.arrayBuffer();
    return new Promise(function (resolve, reject) {
      var reader = new G.FileReader();
      reader.onload = function () { resolve(reader.result); };
      reader.onerror = function () { reject(reader.error || fail("IDB_ERROR", MSG.IDB_ERROR)); };
      reader.readAsArrayBuffer(blob);
    });
  }

  function isBlob(v) {
    var tag = toTag.call(v);
    return tag === "[object Blob]" || tag === "[object File]" || (typeof G.Blob === "function" && v instanceof G.Blob);
  }

  function isFile(v) {
    return toTag.call(v) === "[object File]" || (typeof G.File === "function" && v instanceof G.File);
  }

  // ---- value encoding ----------------------------------------------------

  function unsupported() {
    return fail("UNSUPPORTED_VALUE", MSG.UNSUPPORTED_VALUE);
  }

  // Blob contents are read later (`pending`), after the store's transaction.
  function enc(v, pending, path) {
    if (v === undefined) return { $u: 1 };
    if (v === null || typeof v === "boolean" || typeof v === "string") return v;
    if (typeof v === "number") {
      if (v === 0 && 1 / v < 0) return { $n: "-0" };
      if (isFinite(v)) return v;
      return { $n: String(v) };
    }
    if (typeof v === "bigint") return { $bi: v.toString() };
    if (typeof v !== "object") throw unsupported();

    var tag = toTag.call(v);
    if (tag === "[object Date]") return { $d: Date.prototype.getTime.call(v) };
    if (isBlob(v)) {
      var file = isFile(v);
      var out = {
        $blob: "",
        type: typeof v.type === "string" ? v.type : "",
        name: file ? String(v.name) : null,
        lastModified: file ? v.lastModified : null,
      };
      pending.push({ blob: v, out: out });
      return out;
    }
    if (tag === "[object ArrayBuffer]") return { $ab: toBase64(new Uint8Array(v)) };
    if (ArrayBuffer.isView(v)) {
      var name = v.constructor && typeof v.constructor.name === "string" ? v.constructor.name : "";
      if (TYPED.indexOf(name) < 0 && name !== "DataView") throw unsupported();
      return { $ta: name, b: toBase64(new Uint8Array(v.buffer, v.byteOffset, v.byteLength)) };
    }

    // Structured clones may be cyclic; JSON cannot say so.
    if (path.has(v)) throw unsupported();
    path.add(v);
    try {
      var i, keys, res;
      if (Array.isArray(v)) {
        res = new Array(v.length);
        for (i = 0; i < v.length; i++) res[i] = i in v ? enc(v[i], pending, path) : { $u: 1 };
        return res;
      }
      if (tag === "[object Map]") {
        res = [];
        Map.prototype.forEach.call(v, function (value, key) {
          res.push([enc(key, pending, path), enc(value, pending, path)]);
        });
        return { $map: res };
      }
      if (tag === "[object Set]") {
        res = [];
        Set.prototype.forEach.call(v, function (value) { res.push(enc(value, pending, path)); });
        return { $set: res };
      }
      keys = Object.keys(v);
      for (i = 0; i < keys.length; i++) {
        if (keys[i].charAt(0) === "$") {
          return {
            $obj: keys.map(function (k) { return [k, enc(v[k], pending, path)]; }),
          };
        }
      }
      res = {};
      for (i = 0; i < keys.length; i++) setOwn(res, keys[i], enc(v[keys[i]], pending, path));
      return res;
    } finally {
      path.delete(v);
    }
  }

  // Blob contents, read once the store's transaction has ended, up to the
  // record `until`; each Blob is let go as soon as its text is in place.
  async function fillBlobs(pending, until) {
    while (pending.next < pending.length && pending[pending.next].at < until) {
      var p = pending[pending.next];
      p.out.$blob = toBase64(new Uint8Array(await readBlob(p.blob)));
      pending[pending.next++] = null;
    }
  }

  function dec(v) {
    if (v === null || typeof v !== "object") return v;
    var i, out;
    if (Array.isArray(v)) {
      out = new Array(v.length);
      for (i = 0; i < v.length; i++) out[i] = dec(v[i]);
      return out;
    }
    if (hasOwn.call(v, "$u")) return undefined;
    if (hasOwn.call(v, "$n")) return v.$n === "-0" ? -0 : Number(v.$n);
    if (hasOwn.call(v, "$bi")) return BigInt(v.$bi);
    // An invalid date's time value is NaN, which JSON writes as null.
    if (hasOwn.call(v, "$d")) return new Date(v.$d === null ? NaN : v.$d);
    if (hasOwn.call(v, "$blob")) {
      var bytes = fromBase64(v.$blob);
      var type = typeof v.type === "string" ? v.type : "";
      if (v.name !== null && v.name !== undefined && typeof G.File === "function") {
        return new G.File([bytes], String(v.name), {
          type: type,
          lastModified: typeof v.lastModified === "number" ? v.lastModified : 0,
        });
      }
      return new G.Blob([bytes], { type: type });
    }
    if (hasOwn.call(v, "$ab")) return fromBase64(v.$ab).buffer;
    if (hasOwn.call(v, "$ta")) {
      var Ctor = (TYPED.indexOf(v.$ta) >= 0 || v.$ta === "DataView") ? VIEWS[v.$ta] : undefined;
      if (!Ctor) throw fail("FORMAT", MSG.FORMAT);
      return new Ctor(fromBase64(v.b).buffer);
    }
    if (hasOwn.call(v, "$map")) {
      out = new Map();
      for (i = 0; i < v.$map.length; i++) out.set(dec(v.$map[i][0]), dec(v.$map[i][1]));
      return out;
    }
    if (hasOwn.call(v, "$set")) {
      out = new Set();
      for (i = 0; i < v.$set.length; i++) out.add(dec(v.$set[i]));
      return out;
    }
    out = {};
    if (hasOwn.call(v, "$obj")) {
      for (i = 0; i < v.$obj.length; i++) setOwn(out, String(v.$obj[i][0]), dec(v.$obj[i][1]));
      return out;
    }
    var keys = Object.keys(v);
    for (i = 0; i < keys.length; i++) setOwn(out, keys[i], dec(v[keys[i]]));
    return out;
  }

  // ---- canonical JSON and digests ----------------------------------------

  // Writes the canonical text of `v` to `out` (a byte sink, below).
  function canonical(v, out) {
    var i;
    if (v === null || typeof v !== "object") {
      var s = JSON.stringify(v);
      write(out, s === undefined ? "null" : s);
      return;
    }
    if (Array.isArray(v)) {
      write(out, "[");
      for (i = 0; i < v.length; i++) {
        if (i) write(out, ",");
        canonical(v[i], out);
      }
      write(out, "]");
      return;
    }
    var keys = Object.keys(v).sort();
    var first = true;
    write(out, "{");
    for (i = 0; i < keys.length; i++) {
      var value = v[keys[i]];
      if (value === undefined || typeof value === "function") continue;
      write(out, (first ? "" : ",") + JSON.stringify(keys[i]) + ":");
      first = false;
      canonical(value, out);
    }
    write(out, "}");
  }

  // UTF-8 bytes gathered in chunks; small pieces wait in `text` first, so
  // that the encoder is called once per TEXT_PIECE characters at most. Past
  // `limit` bytes (when not 0) the sink only counts them (`counted`), in a
  // chunk used over and over.
  function byteSink(limit) {
    return { encoder: new G.TextEncoder(), text: "", chunks: [], chunk: null, used: 0, total: 0, limit: limit, counted: false };
  }

  function write(out, s) {
    out.text += s;
    if (out.text.length >= TEXT_PIECE) flushText(out);
  }

  function nextChunk(out) {
    if (out.chunk) {
      if (!out.counted) out.chunks.push(out.chunk.subarray(0, out.used));
      out.total += out.used;
      out.used = 0;
      if (out.counted) return;
      if (out.limit && out.total >= out.limit) {
        out.counted = true;
        out.chunks = [];
        return;
      }
    }
    out.chunk = new Uint8Array(Math.min(CHUNK_MAX, Math.max(CHUNK_MIN, out.total)));
  }

  function flushText(out) {
    var s = out.text;
    out.text = "";
    while (s.length) {
      // Room for one more character, whatever its length in UTF-8.
      if (!out.chunk || out.chunk.length - out.used < 4) nextChunk(out);
      var r = out.encoder.encodeInto(s, out.chunk.subarray(out.used));
      out.used += r.written;
      s = r.read < s.length ? s.slice(r.read) : "";
    }
  }

  // The whole text in one buffer, which is what the digest takes.
  function sinkBytes(out) {
    flushText(out);
    var last = out.chunk ? out.chunk.subarray(0, out.used) : new Uint8Array(0);
    if (!out.chunks.length) return last;
    var all = new Uint8Array(out.total + out.used);
    var at = 0;
    out.chunks.push(last);
    for (var i = 0; i < out.chunks.length; i++) {
      all.set(out.chunks[i], at);
      at += out.chunks[i].length;
      out.chunks[i] = null;
    }
    out.chunks = [];
    out.chunk = null;
    return all;
  }

  var HEX = "0123456789abcdef";

  function sha256(v) {
    var out = byteSink(EXACT_AFTER);
    canonical(v, out);
    flushText(out);
    if (out.counted) {
      var size = out.total + out.used;
      out = byteSink(0);
      // Four bytes to spare: the buffer is never full while text remains.
      out.chunk = new Uint8Array(size + 4);
      canonical(v, out);
    }
    return digestOf(out);
  }

  async function digestOf(out) {
    var data = sinkBytes(out);
    out = null;
    var pending = G.crypto.subtle.digest("SHA-256", data);
    // The digest works on a copy of its own.
    data = null;
    var digest = new Uint8Array(await pending);
    var hex = "";
    for (var i = 0; i < digest.length; i++) hex += HEX[digest[i] >> 4] + HEX[digest[i] & 15];
    return hex;
  }

  function storeDigest(st) {
    return sha256({ keyPath: st.keyPath, autoIncrement: st.autoIncrement, indexes: st.indexes, records: st.records });
  }

  // `known` maps store entries to their manifest entries already computed in
  // this operation; a store entry is never changed once hashed, so a copy that
  // shares it shares its digest.
  async function manifestOf(snapshot, known) {
    var ls = snapshot.localStorage || {};
    var lsPart = { count: Object.keys(ls).length, sha256: await sha256(ls) };
    var dbs = {};
    var list = snapshot.indexedDB;
    for (var i = 0; i < list.length; i++) {
      var db = list[i];
      var stores = {};
      for (var j = 0; j < db.stores.length; j++) {
        var st = db.stores[j];
        var part = known && known.get(st);
        if (!part) {
          part = { count: st.records.length, sha256: await storeDigest(st) };
          if (known) known.set(st, part);
        }
        setOwn(stores, st.name, { count: part.count, sha256: part.sha256 });
      }
      setOwn(dbs, db.name, { version: db.version, stores: stores });
    }
    return {
      localStorage: lsPart,
      indexedDB: dbs,
      sha256: await sha256({ localStorage: lsPart, indexedDB: dbs }),
    };
  }

  // ---- IndexedDB ---------------------------------------------------------

  async function databaseNames() {
    var idb = G.indexedDB;
    if (!idb) return [];
    if (typeof idb.databases === "function") {
      var listed = await idb.databases();
      var names = [];
      for (var i = 0; i < listed.length; i++) {
        var n = listed[i] && listed[i].name;
        if (typeof n === "string" && n !== "") names.push(n);
      }
      return names.sort();
    }
    var fixed = FIXED_DATABASES.slice();
    var cfg = G.STUDY_CONFIG;
    if (cfg === undefined) {
      try {
        // A site's `const STUDY_CONFIG` is a global binding, not a window member.
        cfg = typeof STUDY_CONFIG !== "undefined" ? STUDY_CONFIG : undefined; // eslint-disable-line no-undef
      } catch (e) {
        cfg = undefined;
      }
    }
    if (cfg && typeof cfg.slug === "string" && cfg.slug !== "") fixed.push(cfg.slug + "-custom-audio-v1");
    return fixed.sort();
  }

  function openExisting(name) {
    return new Promise(function (resolve, reject) {
      var req = G.indexedDB.open(name);
      var upgraded = false;
      var settled = false;
      req.onupgradeneeded = function () {
        // The database did not exist; do not create it.
        upgraded = true;
        try { req.transaction.abort(); } catch (e) { /* already ending */ }
      };
      req.onsuccess = function () {
        if (settled) { req.result.close(); return; }
        settled = true;
        resolve(req.result);
      };
      req.onerror = function (ev) {
        if (ev && typeof ev.preventDefault === "function") ev.preventDefault();
        if (settled) return;
        settled = true;
        if (upgraded) resolve(null);
        else reject(req.error || fail("IDB_OPEN", MSG.IDB_OPEN));
      };
      req.onblocked = function () {
        if (settled) return;
        settled = true;
        reject(fail("IDB_BLOCKED", MSG.IDB_BLOCKED));
      };
    });
  }

  // Compound key paths may come as an array or as a list object.
  function copyKeyPath(kp) {
    return kp === null || kp === undefined || typeof kp === "string" ? kp : Array.prototype.slice.call(kp);
  }

  function storeNames(db) {
    return Array.prototype.slice.call(db.objectStoreNames).sort();
  }

  // Reads the store in batches of keys and values, all in one transaction,
  // asking for the next batch before encoding the one at hand, so that only
  // one batch of raw values is alive at a time. Blob contents are read after
  // the transaction, which must not wait for them.
  function readStore(db, name) {
    return new Promise(function (resolve, reject) {
      var tx = db.transaction([name], "readonly");
      var store = tx.objectStore(name);
      var indexes = Array.prototype.slice.call(store.indexNames).sort().map(function (n) {
        var ix = store.index(n);
        return { name: n, keyPath: copyKeyPath(ix.keyPath), unique: !!ix.unique, multiEntry: !!ix.multiEntry };
      });
      var records = [];
      var pending = [];
      pending.next = 0;
      var path = new Set();
      var failure = null;
      var unencodable = null;
      var requestFailed = function (req) {
        return function () { if (!failure) failure = req.error || fail("IDB_ERROR", MSG.IDB_ERROR); };
      };
      var next = function (range) {
        var keys = store.getAllKeys(range, READ_BATCH);
        var values = store.getAll(range, READ_BATCH);
        keys.onerror = requestFailed(keys);
        values.onerror = requestFailed(values);
        values.onsuccess = function () {
          if (unencodable) return;
          var k = keys.result;
          var v = values.result;
          if (k.length === READ_BATCH) next(G.IDBKeyRange.lowerBound(k[k.length - 1], true));
          try {
            for (var i = 0; i < k.length; i++) {
              var first = pending.length;
              records.push([enc(k[i], pending, path), enc(v[i], pending, path)]);
              for (var p = first; p < pending.length; p++) pending[p].at = records.length - 1;
            }
          } catch (e) {
            unencodable = e;
          }
        };
      };
      next(undefined);
      tx.oncomplete = function () {
        if (failure || unencodable) return reject(failure || unencodable);
        resolve({
          name: name,
          keyPath: store.keyPath === null || store.keyPath === undefined ? null : copyKeyPath(store.keyPath),
          autoIncrement: !!store.autoIncrement,
          indexes: indexes,
          records: records,
          pending: pending,
        });
      };
      tx.onabort = function () {
        reject(failure || tx.error || fail("IDB_ABORT", MSG.IDB_ABORT));
      };
    });
  }

  function storeEntry(st, records) {
    return { name: st.name, keyPath: st.keyPath, autoIncrement: st.autoIncrement, indexes: st.indexes, records: records };
  }

  // The store as read, Blob contents and all; the study ledger without the
  // private history.
  async function settledStore(st, study) {
    await fillBlobs(st.pending, Infinity);
    return storeEntry(st, study && st.name === STUDY_STORE ? cleanStudyRecord(st.records) : st.records);
  }

  // The manifest entry of a store as read, with its records hashed one by
  // one and let go, so that they are never all held at once.
  async function hashedStore(st, study) {
    var out = byteSink(0);
    // The members in canonical order; "records" sorts last.
    write(out, "{\"autoIncrement\":");
    canonical(st.autoIncrement, out);
    write(out, ",\"indexes\":");
    canonical(st.indexes, out);
    write(out, ",\"keyPath\":");
    canonical(st.keyPath, out);
    write(out, ",\"records\":[");
    var clean = study && st.name === STUDY_STORE;
    var count = 0;
    for (var i = 0; i < st.records.length; i++) {
      await fillBlobs(st.pending, i + 1);
      var kept = clean ? cleanStudyRecord([st.records[i]]) : [st.records[i]];
      st.records[i] = null;
      if (!kept.length) continue;
      if (count++) write(out, ",");
      canonical(kept[0], out);
    }
    write(out, "]}");
    return { count: count, sha256: await digestOf(out) };
  }

  // `settle(store, study)` finishes each store entry (`settledStore` or
  // `hashedStore`) before the next store is read.
  async function readDatabase(name, settle) {
    var db = await openExisting(name);
    if (!db) return null;
    try {
      var names = storeNames(db);
      var stores = [];
      for (var i = 0; i < names.length; i++) stores.push(await settle(await readStore(db, names[i]), name === STUDY_DB));
      return { name: name, version: db.version, stores: stores };
    } finally {
      db.close();
    }
  }

  function txDone(tx) {
    return new Promise(function (resolve, reject) {
      tx.oncomplete = function () { resolve(); };
      tx.onabort = function () { reject(tx.error || fail("IDB_ABORT", MSG.IDB_ABORT)); };
    });
  }

  // The device's private history: the ledger record first, then local storage.
  function keptPrivateHistory(db) {
    var fromLocal = function () { return privateValue(G.localStorage.getItem(STUDY_LS)); };
    if (!db.objectStoreNames.contains(STUDY_STORE)) return Promise.resolve(fromLocal());
    return new Promise(function (resolve, reject) {
      var tx = db.transaction([STUDY_STORE], "readonly");
      var req = tx.objectStore(STUDY_STORE).get(STUDY_LS);
      var value;
      var failure = null;
      req.onsuccess = function () { value = req.result; };
      req.onerror = function () { failure = req.error || fail("IDB_ERROR", MSG.IDB_ERROR); };
      tx.oncomplete = function () {
        if (failure) return reject(failure);
        var kept = typeof value === "string" ? privateValue(value) : undefined;
        resolve(kept !== undefined ? kept : fromLocal());
      };
      tx.onabort = function () { reject(failure || tx.error || fail("IDB_ABORT", MSG.IDB_ABORT)); };
    });
  }

  function putRecord(store, key, value) {
    if (store.keyPath === null || store.keyPath === undefined) store.put(value, key);
    else store.put(value);
  }

  function openForWriting(entry, current) {
    return new Promise(function (resolve, reject) {
      var version = Math.max(entry.version, current || 0);
      var req = G.indexedDB.open(entry.name, version);
      var settled = false;
      var thrown = null;
      req.onupgradeneeded = function () {
        var tx = req.transaction;
        if (settled) { try { tx.abort(); } catch (e) { /* ending */ } return; }
        try {
          var db = req.result;
          var i, j;
          for (i = 0; i < entry.stores.length; i++) {
            var st = entry.stores[i];
            if (db.objectStoreNames.contains(st.name)) continue;
            var params = { autoIncrement: !!st.autoIncrement };
            if (st.keyPath !== null && st.keyPath !== undefined) params.keyPath = st.keyPath;
            db.createObjectStore(st.name, params);
          }
          for (i = 0; i < entry.stores.length; i++) {
            var store = tx.objectStore(entry.stores[i].name);
            var idx = entry.stores[i].indexes;
            for (j = 0; j < idx.length; j++) {
              if (store.indexNames.contains(idx[j].name)) continue;
              store.createIndex(idx[j].name, idx[j].keyPath, { unique: !!idx[j].unique, multiEntry: !!idx[j].multiEntry });
            }
          }
        } catch (e) {
          thrown = e;
          try { tx.abort(); } catch (e2) { /* ending */ }
        }
      };
      req.onsuccess = function () {
        var db = req.result;
        if (settled) { db.close(); return; }
        settled = true;
        for (var i = 0; i < entry.stores.length; i++) {
          if (!db.objectStoreNames.contains(entry.stores[i].name)) {
            db.close();
            return reject(fail("IDB_SCHEMA", MSG.IDB_SCHEMA));
          }
        }
        resolve(db);
      };
      req.onerror = function (ev) {
        if (ev && typeof ev.preventDefault === "function") ev.preventDefault();
        if (settled) return;
        settled = true;
        reject(thrown || req.error || fail("IDB_OPEN", MSG.IDB_OPEN));
      };
      req.onblocked = function () {
        if (settled) return;
        // A late unblock then finds `settled` and backs out.
        settled = true;
        reject(fail("IDB_BLOCKED", MSG.IDB_BLOCKED_WRITE));
      };
    });
  }

  async function writeDatabase(entry, current) {
    var db = await openForWriting(entry, current);
    try {
      var study = entry.name === STUDY_DB;
      var kept = study ? await keptPrivateHistory(db) : undefined;
      var wanted = entry.stores.map(function (s) { return s.name; });
      var extra = storeNames(db).filter(function (n) { return wanted.indexOf(n) < 0; });
      var all = wanted.concat(extra).filter(function (n, i, a) { return a.indexOf(n) === i; });
      if (all.length === 0) return;
      var tx = db.transaction(all, "readwrite");
      var done = txDone(tx);
      var thrown = null;
      try {
        for (var i = 0; i < extra.length; i++) {
          var xs = tx.objectStore(extra[i]);
          xs.clear();
          if (study && kept !== undefined && extra[i] === STUDY_STORE) putRecord(xs, STUDY_LS, privateRecordText(kept));
        }
        for (var j = 0; j < entry.stores.length; j++) {
          var st = entry.stores[j];
          var store = tx.objectStore(st.name);
          store.clear();
          var records = study && st.name === STUDY_STORE ? preserveStudyRecords(st.records, kept) : st.records;
          for (var k = 0; k < records.length; k++) putRecord(store, dec(records[k][0]), dec(records[k][1]));
        }
      } catch (e) {
        thrown = e;
        try { tx.abort(); } catch (e2) { /* already ending */ }
      }
      try {
        await done;
      } catch (e) {
        // Our own failures (a bad view type in a record) say more than the abort.
        throw codeOf(thrown) ? thrown : e;
      }
      if (thrown) throw codeOf(thrown) ? thrown : fail("IDB_ABORT", MSG.IDB_ABORT);
    } finally {
      db.close();
    }
  }

  async function clearDatabase(name) {
    var db = await openExisting(name);
    if (!db) return;
    try {
      var kept = name === STUDY_DB ? await keptPrivateHistory(db) : undefined;
      var names = storeNames(db);
      if (names.length === 0) return;
      var tx = db.transaction(names, "readwrite");
      var done = txDone(tx);
      try {
        for (var i = 0; i < names.length; i++) tx.objectStore(names[i]).clear();
        if (kept !== undefined && names.indexOf(STUDY_STORE) >= 0) {
          putRecord(tx.objectStore(STUDY_STORE), STUDY_LS, privateRecordText(kept));
        }
      } catch (e) {
        try { tx.abort(); } catch (e2) { /* already ending */ }
      }
      await done;
    } finally {
      db.close();
    }
  }

  // ---- capture -----------------------------------------------------------

  function localKeys() {
    var ls = G.localStorage;
    var keys = [];
    var n = ls.length;
    for (var i = 0; i < n; i++) {
      var k = ls.key(i);
      if (k !== null && k !== undefined) keys.push(k);
    }
    return keys;
  }

  // Snapshot objects this script made or parsed: plain JSON data, which a JSON
  // copy would give back as it is.
  var plainSnapshots = new WeakSet();

  // With `known` (a Map), each store is hashed as soon as it is read and its
  // records let go: a capture for its manifest alone.
  async function capture(mode, known) {
    var left = 0;
    var copied = {};
    var keys = localKeys();
    for (var i = 0; i < keys.length; i++) {
      var k = keys[i];
      if (protectedKey(k, mode)) { left++; continue; }
      var v = G.localStorage.getItem(k);
      if (v === null) continue;
      if (k === STUDY_LS) {
        if (privateOnly(v)) { left++; continue; }
        v = withoutPrivate(v);
      }
      setOwn(copied, k, v);
    }
    var local = {};
    Object.keys(copied).sort().forEach(function (key) { setOwn(local, key, copied[key]); });

    var names = await databaseNames();
    var excludedNames = [];
    var dbs = [];
    for (var j = 0; j < names.length; j++) {
      if (IDB_EXCLUDED.indexOf(names[j]) >= 0) {
        excludedNames.push(names[j]);
        continue;
      }
      var entry = await readDatabase(names[j], known ? async function (st, study) {
        var part = await hashedStore(st, study);
        var hashed = storeEntry(st, []);
        known.set(hashed, part);
        return hashed;
      } : settledStore);
      if (entry) dbs.push(entry);
    }
    var snapshot = {
      format: FORMAT,
      createdAt: new Date().toISOString(),
      origin: G.location.origin,
      localStorage: local,
      indexedDB: dbs,
      excluded: { localStorageKeys: left, databases: excludedNames.sort() },
    };
    snapshot.manifest = await manifestOf(snapshot, known);
    plainSnapshots.add(snapshot);
    return snapshot;
  }

  function dump(options) {
    return capture(modeOf(options, "backup"), null);
  }

  // ---- checks ------------------------------------------------------------

  function validate(snapshot) {
    var formatError = function () { return fail("FORMAT", MSG.FORMAT); };
    if (snapshot === null || typeof snapshot !== "object" || snapshot.format !== FORMAT) throw formatError();
    if (snapshot.origin !== G.location.origin) throw fail("ORIGIN", MSG.ORIGIN);
    var ls = snapshot.localStorage;
    if (!isPlainRecord(ls)) throw formatError();
    var keys = Object.keys(ls);
    for (var i = 0; i < keys.length; i++) {
      if (typeof ls[keys[i]] !== "string") throw formatError();
      if (matchesAny(LS_SECRET, keys[i])) throw fail("SECRET", MSG.SECRET);
    }
    if (!Array.isArray(snapshot.indexedDB)) throw formatError();
    snapshot.indexedDB.forEach(function (db) {
      // An empty name is refused: the listing of databases skips it, so such
      // a database would be neither verified nor rolled back.
      if (db === null || typeof db !== "object" || typeof db.name !== "string" || db.name === "" ||
          !Number.isInteger(db.version) || db.version < 1 || !Array.isArray(db.stores)) throw formatError();
      if (IDB_EXCLUDED.indexOf(db.name) >= 0) throw formatError();
      db.stores.forEach(function (st) {
        if (st === null || typeof st !== "object" || typeof st.name !== "string" ||
            !Array.isArray(st.records) || !Array.isArray(st.indexes)) throw formatError();
      });
    });
    return snapshot;
  }

  function parse(text) {
    if (typeof text !== "string") throw fail("FORMAT", MSG.FORMAT);
    if (text.length > MAX_BYTES) throw fail("TOO_LARGE", MSG.TOO_LARGE);
    var value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      throw fail("FORMAT", MSG.UNREADABLE);
    }
    validate(value);
    if (copiesAsItIs(value)) plainSnapshots.add(value);
    return value;
  }

  // Whether a JSON copy of parsed JSON would be the same: not when it holds a
  // negative zero or a number too large for a double, which the copy turns
  // into 0 and null.
  function copiesAsItIs(v) {
    if (typeof v === "number") return isFinite(v) && (v !== 0 || 1 / v > 0);
    if (v === null || typeof v !== "object") return true;
    var items = Array.isArray(v) ? v : Object.keys(v).map(function (k) { return v[k]; });
    for (var i = 0; i < items.length; i++) if (!copiesAsItIs(items[i])) return false;
    return true;
  }

  async function checkIntegrity(snapshot, known) {
    var computed = await manifestOf(snapshot, known);
    var stored = snapshot.manifest;
    if (!stored || typeof stored !== "object" || stored.sha256 !== computed.sha256) {
      throw fail("CORRUPT", MSG.CORRUPT);
    }
    return computed;
  }

  function shallowCopy(o) {
    var copy = {};
    Object.keys(o).forEach(function (k) { setOwn(copy, k, o[k]); });
    return copy;
  }

  function withMember(o, key, value) {
    var copy = shallowCopy(o);
    setOwn(copy, key, value);
    return copy;
  }

  // A snapshot that this script made or parsed is copied only where it is
  // changed, and shares the rest (its records above all) with the source.
  function sanitized(source) {
    var copy;
    if (plainSnapshots.has(source)) {
      copy = shallowCopy(source);
      if (isPlainRecord(source.localStorage)) copy.localStorage = shallowCopy(source.localStorage);
    } else {
      copy = JSON.parse(JSON.stringify(source));
    }
    var ls = copy.localStorage;
    if (isPlainRecord(ls) && hasOwn.call(ls, STUDY_LS) && typeof ls[STUDY_LS] === "string") {
      if (privateOnly(ls[STUDY_LS])) delete ls[STUDY_LS];
      else ls[STUDY_LS] = withoutPrivate(ls[STUDY_LS]);
    }
    if (copy.indexedDB) {
      copy.indexedDB = copy.indexedDB.map(function (db) {
        if (!db || db.name !== STUDY_DB || !Array.isArray(db.stores)) return db;
        return withMember(db, "stores", db.stores.map(function (st) {
          if (!st || st.name !== STUDY_STORE || !Array.isArray(st.records)) return st;
          return withMember(st, "records", cleanStudyRecord(st.records));
        }));
      });
    }
    return copy;
  }

  function newDeviceId() {
    var c = G.crypto;
    if (c && typeof c.randomUUID === "function") return c.randomUUID();
    var b = c.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    var h = "";
    for (var i = 0; i < 16; i++) {
      h += HEX[b[i] >> 4] + HEX[b[i] & 15];
      if (i === 3 || i === 5 || i === 7 || i === 9) h += "-";
    }
    return h;
  }

  function rotateDeviceId(text, id) {
    var o = studyParts(text);
    if (!o) return text;
    var auto = o.autoLocalV2;
    if (!isPlainRecord(auto)) return text;
    var d = auto.deviceId;
    if (d === undefined || d === null || d === "") return text;
    auto.deviceId = id;
    return JSON.stringify(o);
  }

  async function prepareTransfer(source, known) {
    validate(source);
    await checkIntegrity(source, known);
    var copy = sanitized(source);
    Object.keys(copy.localStorage).forEach(function (k) {
      if (matchesAny(LS_DEVICE, k)) delete copy.localStorage[k];
    });
    var id = newDeviceId();
    var rotated = false;
    if (typeof copy.localStorage[STUDY_LS] === "string") {
      var next = rotateDeviceId(copy.localStorage[STUDY_LS], id);
      if (next !== copy.localStorage[STUDY_LS]) { copy.localStorage[STUDY_LS] = next; rotated = true; }
    }
    // The study ledger entries are the copy's own: `sanitized` made them.
    copy.indexedDB.forEach(function (db) {
      if (db.name !== STUDY_DB) return;
      db.stores.forEach(function (st) {
        if (st.name !== STUDY_STORE) return;
        st.records.forEach(function (r, i) {
          if (!Array.isArray(r) || r[0] !== STUDY_LS || typeof r[1] !== "string") return;
          var text = rotateDeviceId(r[1], id);
          if (text !== r[1]) { st.records[i] = [r[0], text]; rotated = true; }
        });
      });
    });
    copy.transfer = { from: source.createdAt, studyDeviceRotated: rotated };
    copy.manifest = await manifestOf(copy, known);
    return copy;
  }

  async function preflight(snapshot) {
    var names = await databaseNames();
    var plan = [];
    for (var i = 0; i < snapshot.indexedDB.length; i++) {
      var entry = snapshot.indexedDB[i];
      var version = undefined;
      if (names.indexOf(entry.name) >= 0) {
        var db = await openExisting(entry.name);
        if (db) {
          version = db.version;
          db.close();
        }
      }
      if (version !== undefined && version !== entry.version) {
        var e = fail("VERSION", MSG.VERSION);
        e.mismatch = [entry.name + "@" + version + "!=" + entry.version];
        throw e;
      }
      plan.push({ entry: entry, version: version });
    }
    return { names: names, plan: plan };
  }

  // ---- writing -----------------------------------------------------------

  function writeLocal(target, mode) {
    var ls = G.localStorage;
    var keys = localKeys();
    var currentStudy = ls.getItem(STUDY_LS);
    var keepStudy = privateValue(currentStudy) !== undefined;
    keys.forEach(function (k) {
      if (protectedKey(k, mode) || hasOwn.call(target, k)) return;
      if (k === STUDY_LS && keepStudy) return;
      ls.removeItem(k);
    });
    var set = function (k, v) {
      try {
        ls.setItem(k, v);
      } catch (e) {
        throw fail("QUOTA", MSG.QUOTA);
      }
    };
    Object.keys(target).forEach(function (k) {
      if (protectedKey(k, mode)) return;
      set(k, k === STUDY_LS ? withLocalPrivate(target[k], currentStudy) : target[k]);
    });
    if (!hasOwn.call(target, STUDY_LS) && keepStudy) set(STUDY_LS, withLocalPrivate("{}", currentStudy));
  }

  function withStudyLock(work) {
    var locks = G.navigator && G.navigator.locks;
    if (locks && typeof locks.request === "function") {
      return locks.request(STUDY_LOCK, { mode: "exclusive" }, function () { return work(); });
    }
    return work();
  }

  async function apply(snapshot, options) {
    var mode = modeOf(options, "restore");
    validate(snapshot);
    await withStudyLock(async function () {
      var pf = await preflight(snapshot);
      for (var i = 0; i < pf.plan.length; i++) await writeDatabase(pf.plan[i].entry, pf.plan[i].version);
      var held = snapshot.indexedDB.map(function (d) { return d.name; });
      for (var j = 0; j < pf.names.length; j++) {
        var n = pf.names[j];
        if (held.indexOf(n) < 0 && IDB_EXCLUDED.indexOf(n) < 0) await clearDatabase(n);
      }
      writeLocal(snapshot.localStorage, mode);
    });
  }

  function diff(expected, actual) {
    var out = [];
    var eDbs = expected.indexedDB || {};
    var aDbs = actual.indexedDB || {};
    var withRecords = function (dbName, stores, skip) {
      Object.keys(stores).forEach(function (s) {
        if (skip && own(skip, s)) return;
        if (stores[s] && stores[s].count > 0) out.push(dbName + "/" + s);
      });
    };
    if (!expected.localStorage || !actual.localStorage || expected.localStorage.sha256 !== actual.localStorage.sha256) {
      out.push("localStorage");
    }
    Object.keys(eDbs).forEach(function (name) {
      var e = eDbs[name];
      var a = own(aDbs, name) ? aDbs[name] : null;
      if (!a || a.version !== e.version) out.push(name + "@version");
      var eStores = e.stores || {};
      Object.keys(eStores).forEach(function (s) {
        var as = a && own(a.stores, s) ? a.stores[s] : null;
        if (!as || as.sha256 !== eStores[s].sha256) out.push(name + "/" + s);
      });
      if (a) withRecords(name, a.stores || {}, eStores);
    });
    Object.keys(aDbs).forEach(function (name) {
      if (!own(eDbs, name)) withRecords(name, aDbs[name].stores || {}, null);
    });
    return out.slice(0, 20);
  }

  async function verify(expected, options) {
    var actual = await capture(modeOf(options, "backup"), new Map());
    return compare(await manifestOf(sanitized(expected)), actual.manifest);
  }

  // Verification against a manifest already in hand.
  async function verifyManifest(wanted, mode) {
    return compare(wanted, (await capture(mode, new Map())).manifest);
  }

  function compare(wanted, actual) {
    var mismatch = diff(wanted, actual);
    return { ok: mismatch.length === 0, mismatch: mismatch };
  }

  function summary(snapshot) {
    var records = 0;
    (snapshot.indexedDB || []).forEach(function (db) {
      (db.stores || []).forEach(function (st) { records += (st.records || []).length; });
    });
    return {
      localStorage: Object.keys(snapshot.localStorage || {}).length,
      records: records,
      databases: (snapshot.indexedDB || []).length,
    };
  }

  async function restoreWithRollback(target, options) {
    var mode = modeOf(options, "restore");
    var pre = options && options.pre;
    if (!pre) throw fail("NO_PRE", MSG.NO_PRE);
    validate(pre);
    try {
      // Digests of the stores hashed on the way, reused for the copies that
      // share those stores.
      var known = new Map();
      var expected;
      if (mode === "transfer") {
        expected = await prepareTransfer(target, known);
      } else {
        validate(target);
        await checkIntegrity(target, known);
        expected = sanitized(target);
        expected.manifest = await manifestOf(expected, known);
      }
      known = null;
      await apply(expected, { mode: mode });
      var done = {
        ok: true,
        rolledBack: false,
        mode: mode,
        studyDeviceRotated: !!(expected.transfer && expected.transfer.studyDeviceRotated),
        counts: summary(expected),
      };
      // The expected copy is clean already, so cleaning it again for the
      // verification would give the manifest it has.
      var wanted = expected.manifest;
      expected = null;
      var check = await verifyManifest(wanted, mode);
      if (!check.ok) {
        var mismatchError = fail("VERIFY", MSG.VERIFY);
        mismatchError.mismatch = check.mismatch;
        throw mismatchError;
      }
      return done;
    } catch (err) {
      expected = null;
      var result = {
        ok: false,
        rolledBack: false,
        mode: mode,
        error: codeOf(err) || "APPLY_FAILED",
        mismatch: err && Array.isArray(err.mismatch) ? err.mismatch.slice() : [],
      };
      try {
        await apply(pre, { mode: "restore" });
        var back = await verify(pre, { mode: "restore" });
        result.rolledBack = back.ok;
        if (!back.ok) result.rollbackMismatch = back.mismatch;
      } catch (rollbackErr) {
        result.rollbackError = codeOf(rollbackErr) || "ROLLBACK_FAILED";
      }
      return result;
    }
  }

  // The text's length in UTF-8, counted only where the bounds do not settle
  // the comparison: a UTF-16 unit takes one to three bytes, a pair four.
  function utf8Exceeds(text, limit) {
    if (text.length > limit) return true;
    if (text.length * 3 <= limit) return false;
    return utf8Length(text) > limit;
  }

  function utf8Length(text) {
    var n = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length &&
               text.charCodeAt(i + 1) >= 0xdc00 && text.charCodeAt(i + 1) <= 0xdfff) { n += 4; i++; }
      else n += 3;
    }
    return n;
  }

  var api = Object.freeze({
    FORMAT: FORMAT,
    MAX_BYTES: MAX_BYTES,
    dump: dump,
    parse: parse,
    validate: validate,
    manifest: function (snapshot) { return manifestOf(snapshot, null); },
    checkIntegrity: function (snapshot) { return checkIntegrity(snapshot, null); },
    prepareTransfer: function (source) { return prepareTransfer(source, null); },
    apply: apply,
    verify: verify,
    restoreWithRollback: restoreWithRollback,
    summary: summary,
  });
  Object.defineProperty(G, "TvkStorageSnapshot", { value: api, writable: false, enumerable: false, configurable: false });

  // ---- the shell's storage jobs ------------------------------------------

  var platform = G.__PLATFORM__;
  var core = platform && platform.core;
  if (!core || typeof core.invoke !== "function") return;
  var invokeCommand = core.invoke;
  // A call's result as a promise, a throw as its rejection.
  function promised(call) {
    try {
      return Promise.resolve(call());
    } catch (e) {
      return Promise.reject(e);
    }
  }
  var invoke = function (command, args) {
    return promised(function () { return invokeCommand.call(core, command, args); });
  };

  // The shell's web process gives each document a take of its own that
  // hands the text over in one piece, as its UTF-8 bytes; without it the
  // command channel's answer is the same text as JSON. The decoder is the
  // one of this document's start.
  var takeBytes = typeof G.__tvkSnapshotTake === "function" ? G.__tvkSnapshotTake : null;
  var Decoder = G.TextDecoder;
  function textOf(bytes) {
    try {
      // fatal: bytes that are not UTF-8 are no snapshot; ignoreBOM: the
      // text stays exactly as the file has it.
      return new Decoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
    } catch (e) {
      throw fail("FORMAT", MSG.UNREADABLE);
    }
  }
  var take = function (nonce) {
    if (!takeBytes) return invoke("snapshot_take", { nonce: nonce });
    return promised(function () { return takeBytes(nonce); }).then(textOf);
  };
  // The same for a text going to the shell: in one piece through the web
  // process, else as the body of the command channel's request.
  var putText = typeof G.__tvkSnapshotPut === "function" ? G.__tvkSnapshotPut : null;
  var put = function (nonce, role, text) {
    if (!putText) return invoke("snapshot_put", { nonce: nonce, role: role, body: text });
    return promised(function () { return putText(nonce, role, text); });
  };

  var running = false;
  var NONCE = /^[0-9a-f]{32}$/;

  function reloadPage() {
    try { G.location.reload(); } catch (e) { /* nothing more to do */ }
  }

  async function storageJob(op, nonce) {
    if (running || typeof nonce !== "string" || !NONCE.test(nonce)) return;
    running = true;
    try {
      if (op === "backup") {
        var text = JSON.stringify(await dump({ mode: "backup" }));
        if (utf8Exceeds(text, MAX_BYTES)) throw fail("TOO_LARGE", MSG.TOO_LARGE);
        await put(nonce, "target", text);
        return;
      }
      if (op !== "restore" && op !== "transfer") return;
      var pre = await dump({ mode: "backup" });
      await put(nonce, "pre", JSON.stringify(pre));
      var target = parse(await take(nonce));
      // From here on the storage may change; restoreWithRollback answers every
      // failure with a result of its own.
      var result = await restoreWithRollback(target, { mode: op, pre: pre });
      try {
        await invoke("snapshot_done", {
          nonce: nonce,
          result: {
            ok: result.ok === true,
            rolledBack: result.rolledBack === true,
            error: result.ok === true ? null : (typeof result.error === "string" && result.error ? result.error : "APPLY_FAILED"),
            mismatch: Array.isArray(result.mismatch) ? result.mismatch.slice(0, 20) : [],
          },
        });
      } catch (e) {
        // The shell drops the job when its time runs out; the page still reloads.
      }
      reloadPage();
    } catch (err) {
      // Nothing has been written yet, so the storage is as it was.
      try {
        await invoke("snapshot_done", {
          nonce: nonce,
          result: { ok: false, rolledBack: true, error: codeOf(err) || "FAILED", mismatch: [] },
        });
      } catch (e) {
        // The shell drops the job when its time runs out.
      }
    } finally {
      running = false;
    }
  }

  Object.defineProperty(G, "__tvkStorageJob", {
    value: function (op, nonce) { return storageJob(op, nonce); },
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
