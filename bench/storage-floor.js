// What the web engine itself needs for the work of a snapshot, on the same
// data in the same page: the floor each step of the snapshot script is held
// against. Evaluated in the page by bench/storage.mjs; defines window.__floor.
// Every write puts back the records that were read, so the data stays as
// seeded for the steps that follow.
(function () {
  "use strict";

  var BATCH = 10000;
  // The stand-in site's storage page has these helpers.
  var done = window.fixture.done;
  var open = window.fixture.open;

  function cursorRead(db, store) {
    var tx = db.transaction([store], "readonly");
    var pairs = [];
    var c = tx.objectStore(store).openCursor();
    c.onsuccess = function () {
      if (!c.result) return;
      pairs.push([c.result.primaryKey, c.result.value]);
      c.result.continue();
    };
    return done(tx).then(function () { return pairs; });
  }

  // getAllKeys + getAll in batches, the next batch asked for before the last
  // one's answer is used.
  function batchRead(db, store, batch) {
    var tx = db.transaction([store], "readonly");
    var st = tx.objectStore(store);
    var pairs = [];
    function next(range) {
      var keys = st.getAllKeys(range, batch);
      var values = st.getAll(range, batch);
      values.onsuccess = function () {
        var k = keys.result, v = values.result;
        for (var i = 0; i < k.length; i++) pairs.push([k[i], v[i]]);
        if (k.length === batch) next(IDBKeyRange.lowerBound(k[k.length - 1], true));
      };
    }
    next(undefined);
    return done(tx).then(function () { return pairs; });
  }

  function base64(bytes) {
    if (typeof bytes.toBase64 === "function") return bytes.toBase64();
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000) parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    return btoa(parts.join(""));
  }

  function fromBase64(text) {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
    var bin = atob(text);
    var b = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) b[i] = bin.charCodeAt(i);
    return b;
  }

  // Blob contents as base64, in place of the Blob handles of each value.
  async function withBytes(pairs) {
    for (var i = 0; i < pairs.length; i++) {
      var v = pairs[i][1];
      if (v && v.blob instanceof Blob) {
        pairs[i][1] = { name: v.name, blob: base64(new Uint8Array(await v.blob.arrayBuffer())), type: v.blob.type };
      }
    }
    return pairs;
  }

  function ms(t0) { return performance.now() - t0; }

  // Read floors: each gives the time of the read and of JSON.stringify.
  async function read(dbName, store, how) {
    var db = await open(dbName);
    try {
      var t0 = performance.now();
      var pairs = how === "cursor" ? await cursorRead(db, store) : await batchRead(db, store, BATCH);
      pairs = await withBytes(pairs);
      var readMs = ms(t0);
      var t1 = performance.now();
      var text = JSON.stringify(pairs);
      return { readMs: readMs, stringifyMs: ms(t1), ms: ms(t0), chars: text.length, records: pairs.length, builtinBase64: typeof Uint8Array.prototype.toBase64 === "function" };
    } finally {
      db.close();
    }
  }

  // Write floors: clear() in one transaction, then every record put back in
  // another. Blob records are decoded from base64 first, timed on their own.
  async function write(dbName, store, snapshot) {
    var db = await open(dbName);
    try {
      var pairs = await batchRead(db, store, BATCH);
      var decodeMs = 0;
      if (snapshot) {
        var records = findStore(snapshot, dbName, store).records;
        var t = performance.now();
        pairs = records.map(function (r) {
          var v = r[1];
          var blob = new Blob([fromBase64(v.blob.$blob)], { type: v.blob.type });
          return [r[0], { name: v.name, blob: blob }];
        });
        decodeMs = ms(t);
      }
      var tx1 = db.transaction([store], "readwrite");
      var t0 = performance.now();
      tx1.objectStore(store).clear();
      await done(tx1);
      var clearMs = ms(t0);
      var tx2 = db.transaction([store], "readwrite");
      var st = tx2.objectStore(store);
      var outOfLine = st.keyPath === null;
      var t1 = performance.now();
      for (var i = 0; i < pairs.length; i++) {
        if (outOfLine) st.put(pairs[i][1], pairs[i][0]); else st.put(pairs[i][1]);
      }
      await done(tx2);
      return { decodeMs: decodeMs, clearMs: clearMs, putMs: ms(t1), records: pairs.length };
    } finally {
      db.close();
    }
  }

  function findStore(snapshot, dbName, store) {
    var db = snapshot.indexedDB.filter(function (d) { return d.name === dbName; })[0];
    return db.stores.filter(function (s) { return s.name === store; })[0];
  }

  // One SHA-256 over the snapshot's JSON text in UTF-8: what a digest of all
  // of it costs at the least.
  async function digest(snapshot) {
    var text = JSON.stringify(snapshot);
    var t0 = performance.now();
    var bytes = new TextEncoder().encode(text);
    text = null;
    await crypto.subtle.digest("SHA-256", bytes);
    return { ms: ms(t0), bytes: bytes.length };
  }

  window.__floor = { read: read, write: write, digest: digest };
})();
