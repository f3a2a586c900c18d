// A page for the storage snapshot script: IndexedDB from fake-indexeddb (a
// fresh factory per page), a small Web Storage with an optional quota, Web
// Locks, Web Crypto, Blob and File, and the script evaluated inside the same
// origin guard the shell wraps it in.

import { readFileSync } from 'node:fs';
import { Blob, File } from 'node:buffer';
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb';
import { createPageApi, deferred } from './page_api_fake.mjs';

export { deferred };

const SCRIPT = readFileSync(new URL('../../../src/storage-snapshot/storage_snapshot.js', import.meta.url), 'utf8');
// The script as it was before reads were batched and the digests shared: the
// reader and writer that snapshots already on users' disks came from.
export const PREVIOUS_SCRIPT = readFileSync(new URL('../fixtures/storage_snapshot_previous.js', import.meta.url), 'utf8');

export const ORIGIN = 'https://localhost:8443';

// Node's structuredClone turns a File into a plain Blob; a browser keeps it a
// File. fake-indexeddb clones through the global, so keep Files here too.
const nativeClone = globalThis.structuredClone;
function holdsFile(v, seen = new Set()) {
  if (v instanceof File) return true;
  if (v === null || typeof v !== 'object' || seen.has(v) || v instanceof Blob || ArrayBuffer.isView(v)) return false;
  seen.add(v);
  if (v instanceof Map) return [...v].some(([k, x]) => holdsFile(k, seen) || holdsFile(x, seen));
  if (v instanceof Set) return [...v].some((x) => holdsFile(x, seen));
  return Object.values(v).some((x) => holdsFile(x, seen));
}
function cloneWithFiles(v) {
  if (v instanceof File) return new File([v], v.name, { type: v.type, lastModified: v.lastModified });
  if (!holdsFile(v)) return nativeClone(v);
  if (Array.isArray(v)) return v.map(cloneWithFiles);
  if (v instanceof Map) return new Map([...v].map(([k, x]) => [cloneWithFiles(k), cloneWithFiles(x)]));
  if (v instanceof Set) return new Set([...v].map(cloneWithFiles));
  return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, cloneWithFiles(x)]));
}
globalThis.structuredClone = (v, opts) => cloneWithFiles(v, opts);

export class MemoryStorage {
  constructor(quota = Infinity) {
    this.map = new Map();
    this.quota = quota; // in UTF-16 code units of keys and values
    this.failNext = 0;
  }
  get length() { return this.map.size; }
  key(i) { return i >= 0 && i < this.map.size ? [...this.map.keys()][i] : null; }
  getItem(k) { return this.map.has(String(k)) ? this.map.get(String(k)) : null; }
  used(except) {
    let n = 0;
    for (const [k, v] of this.map) if (k !== except) n += k.length + v.length;
    return n;
  }
  setItem(k, v) {
    k = String(k); v = String(v);
    if (this.used(k) + k.length + v.length > this.quota) {
      throw new DOMException('quota', 'QuotaExceededError');
    }
    this.map.set(k, v);
  }
  removeItem(k) { this.map.delete(String(k)); }
  clear() { this.map.clear(); }
  entries() { return Object.fromEntries([...this.map].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))); }
}

// Web Locks, exclusive and queued per name: what the script needs of them.
export class FakeLocks {
  constructor() { this.queues = new Map(); this.requests = []; }
  request(name, options, callback) {
    if (typeof options === 'function') { callback = options; options = {}; }
    this.requests.push({ name, mode: options.mode || 'exclusive' });
    const prev = this.queues.get(name) || Promise.resolve();
    const run = prev.then(() => callback({ name, mode: 'exclusive' }));
    const tail = run.then(() => {}, () => {});
    this.queues.set(name, tail);
    return run;
  }
  // Holds the lock until the returned release() is called.
  hold(name) {
    const gate = deferred();
    const held = deferred();
    this.request(name, {}, () => { held.resolve(); return gate.promise; });
    return held.promise.then(() => gate.resolve);
  }
}

// options: origin, storage (a MemoryStorage), idb (factory), api (a page-API
// fake or null), locks (false for none), studyConfig.
export function makePage(options = {}) {
  const origin = options.origin || ORIGIN;
  const url = new URL(origin);
  const page = {
    reloads: 0,
    localStorage: options.storage || new MemoryStorage(),
    indexedDB: options.idb || new IDBFactory(),
    IDBKeyRange,
    navigator: options.locks === false ? {} : { locks: options.locks || new FakeLocks() },
    location: {
      origin: url.origin,
      protocol: url.protocol,
      reload() { page.reloads++; },
    },
    crypto: globalThis.crypto,
    TextEncoder,
    TextDecoder,
    btoa: globalThis.btoa,
    atob: globalThis.atob,
    Blob,
    File,
  };
  page.top = page;
  if (options.api !== null) page.__PLATFORM__ = (options.api || createPageApi()).api;
  if (options.studyConfig) page.STUDY_CONFIG = options.studyConfig;
  // The web process's take of the shell (nonce -> promise of the text's
  // UTF-8 bytes in a Uint8Array).
  if (options.take) page.__tvkSnapshotTake = options.take;
  // Its put ((nonce, role, text) -> promise of the command's answer).
  if (options.put) page.__tvkSnapshotPut = options.put;
  return page;
}

// Evaluates the script the way the shell composes it: inside the origin guard.
export function install(page, origins = [ORIGIN], script = SCRIPT) {
  const wrapped = '(function(){var O=' + JSON.stringify(origins) +
    ';if(!/^(https?:)$/.test(location.protocol)||O.indexOf(location.origin)<0||window.top!==window)return;\n' +
    script + '\n})();';
  new Function('window', 'location', wrapped)(page, page.location);
  return page.TvkStorageSnapshot;
}

export function newPage(options) {
  const page = makePage(options);
  install(page);
  return page;
}

// ---- raw IndexedDB access for fixtures and checks --------------------------

export function req(r) {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

// stores: { name: { keyPath, autoIncrement, indexes: [[name, keyPath, opts]], records: [[key, value]] } }
export async function createDb(idb, name, version, stores) {
  const open = idb.open(name, version);
  open.onupgradeneeded = () => {
    const db = open.result;
    for (const [s, def] of Object.entries(stores)) {
      if (db.objectStoreNames.contains(s)) continue;
      const params = { autoIncrement: !!def.autoIncrement };
      if (def.keyPath !== undefined && def.keyPath !== null) params.keyPath = def.keyPath;
      const st = db.createObjectStore(s, params);
      for (const [ix, kp, opts] of def.indexes || []) st.createIndex(ix, kp, opts || {});
    }
  };
  const db = await req(open);
  const names = Object.keys(stores);
  if (names.length) {
    const tx = db.transaction(names, 'readwrite');
    for (const [s, def] of Object.entries(stores)) {
      const st = tx.objectStore(s);
      for (const [k, v] of def.records || []) {
        if (st.keyPath === null) st.put(v, k); else st.put(v);
      }
    }
    await new Promise((resolve, reject) => { tx.oncomplete = resolve; tx.onabort = () => reject(tx.error); });
  }
  db.close();
}

export async function openDb(idb, name) {
  return req(idb.open(name));
}

export async function getRecords(idb, dbName, storeName) {
  const db = await openDb(idb, dbName);
  try {
    const tx = db.transaction([storeName], 'readonly');
    const st = tx.objectStore(storeName);
    const [keys, values] = await Promise.all([req(st.getAllKeys()), req(st.getAll())]);
    return keys.map((k, i) => [k, values[i]]);
  } finally {
    db.close();
  }
}

async function plain(v) {
  if (v instanceof Blob) {
    return { blob: v.type, name: v instanceof File ? v.name : null, bytes: [...new Uint8Array(await v.arrayBuffer())] };
  }
  if (Array.isArray(v)) return Promise.all(v.map(plain));
  if (v instanceof Map) return { map: await plain([...v]) };
  if (v instanceof Set) return { set: await plain([...v]) };
  if (ArrayBuffer.isView(v) || v instanceof ArrayBuffer || v instanceof Date || v === null || typeof v !== 'object') return v;
  const out = {};
  for (const [k, x] of Object.entries(v)) out[k] = await plain(x);
  return out;
}

// Everything the device holds, secrets, private history and the paid
// database included: for "exactly as before" checks.
export async function rawState(page) {
  const out = { localStorage: page.localStorage.entries(), databases: {} };
  const list = (await page.indexedDB.databases()).map((d) => d.name).sort();
  for (const name of list) {
    const db = await openDb(page.indexedDB, name);
    const entry = { version: db.version, stores: {} };
    const storeNames = [...db.objectStoreNames].sort();
    db.close();
    for (const s of storeNames) {
      const db2 = await openDb(page.indexedDB, name);
      const st = db2.transaction([s]).objectStore(s);
      entry.stores[s] = {
        keyPath: st.keyPath,
        autoIncrement: st.autoIncrement,
        indexes: [...st.indexNames].sort().map((n) => {
          const ix = st.index(n);
          return [n, ix.keyPath, ix.unique, ix.multiEntry];
        }),
      };
      db2.close();
      entry.stores[s].records = await plain(await getRecords(page.indexedDB, name, s));
    }
    out.databases[name] = entry;
  }
  return out;
}

// ---- the fixture: two databases, a few stores, local storage ---------------

export const STUDY_PRIVATE = { visits: ['2024-01-01'] };

export function studyText(extra = {}) {
  return JSON.stringify({
    solved: 12,
    autoLocalV2: { deviceId: 'old-device-id', slots: [1, 2] },
    privateHistoryV1: STUDY_PRIVATE,
    ...extra,
  });
}

export async function seedFixture(page, { studyVersion = 2, plansVersion = 3 } = {}) {
  const ls = page.localStorage;
  ls.setItem('talvenko-study-v1', studyText());
  ls.setItem('tvk-device-v1', 'device-A');
  ls.setItem('pro-subscription-v1', 'sub-A');
  ls.setItem('sb-xyz-auth-token', 'secret-token');
  ls.setItem('tvk-desktop-auth-state', 'secret-state');
  ls.setItem('theme', 'dark');
  await createDb(page.indexedDB, 'talvenko-study-v2', studyVersion, {
    ledger: { records: [['talvenko-study-v1', studyText()], ['other', 'plain']] },
    sessions: {
      keyPath: 'id', autoIncrement: true,
      indexes: [['byDay', 'day'], ['byTag', 'tags', { multiEntry: true }]],
      records: [[null, { id: 1, day: '2024-05-01', tags: ['a', 'b'] }], [null, { id: 2, day: '2024-05-02', tags: [] }]],
    },
  });
  await createDb(page.indexedDB, 'tvk-exam-plans-v1', plansVersion, {
    plans: {
      keyPath: ['exam', 'n'],
      indexes: [['byExam', 'exam', { unique: false }], ['byCode', ['exam', 'code'], { unique: true }]],
      records: [[null, { exam: 'N1', n: 1, code: 'x' }], [null, { exam: 'N2', n: 1, code: 'y' }]],
    },
  });
  await createDb(page.indexedDB, 'talvenko-paid-v1', 1, { texts: { records: [['set-1', 'purchased text']] } });
}

// ---- a shell that follows the storage job rules ----------------------------

// take: the text snapshot_take hands out. fail: { command: errorText } makes
// that command reject. The fake remembers what the page sent.
export function shellFake({ nonce, take = null, fail = {} } = {}) {
  const state = { pre: null, target: null, done: null };
  const check = (args) => {
    if (args.nonce !== nonce) throw 'この作業は受け付けていません';
  };
  const fake = createPageApi({
    commands: {
      snapshot_put(args) {
        check(args);
        if (fail.snapshot_put) throw fail.snapshot_put;
        if (args.role === 'pre') {
          if (state.pre !== null) throw '控えは保存済みです';
          state.pre = args.body;
        } else if (args.role === 'target') {
          state.target = args.body;
        } else {
          throw 'この作業は受け付けていません';
        }
        return null;
      },
      snapshot_take(args) {
        check(args);
        if (fail.snapshot_take) throw fail.snapshot_take;
        if (state.pre === null) throw '戻す前の控えがありません';
        return take;
      },
      snapshot_done(args) {
        check(args);
        state.done = args.result;
        if (fail.snapshot_done) throw fail.snapshot_done;
        return null;
      },
    },
  });
  fake.state = state;
  return fake;
}

export { IDBKeyRange };

// ---- every kind of value, for snapshots that must stay readable -----------

// Deterministic: the same data on every run, so a snapshot made from it by one
// version of the script can be compared with one made by another.
export async function seedEveryKind(page) {
  await seedFixture(page);
  const ls = page.localStorage;
  ls.setItem('quotes "and" \\ back\u0001slash', 'line\nbreak\ttab');
  ls.setItem('日本語', '値 🎌 \ud800 lone');
  const big = Uint8Array.from({ length: 40000 }, (_, i) => (i * 131 + 7) & 255);
  const buf = new Uint8Array([...Array(16).keys()]).buffer;
  const values = [
    undefined, null, false, 'テキスト', 0, -0, 1.5e300, NaN, Infinity, -Infinity, 2n ** 70n,
    new Date(1700000000123), new Date(NaN),
    new Blob(['hello'], { type: 'text/plain' }), new Blob([]),
    new File([big], 'メモ.bin', { type: 'application/octet-stream', lastModified: 1234 }),
    big.slice().buffer, new Uint8Array(buf, 4, 4), new Int16Array([1, -2, 3]), new Float64Array([Math.PI]),
    new BigUint64Array([2n ** 64n - 1n]), new DataView(buf, 2, 3), new Uint8ClampedArray([0, 255]),
    new Map([[1n, 'a'], [{ k: 1 }, new Set([1, 'x'])]]), new Set(['s', NaN]),
    { $x: 1, plain: 'a' }, { b: 1, a: [2, { c: 'd' }] }, JSON.parse('{"__proto__":5}'),
    // eslint-disable-next-line no-sparse-arrays
    [1, , 3], /a+/g, { deep: { list: [[1, [2, [3]]], { at: new Date(0), neg: -0 }] } },
  ];
  const keys = [-5, 0, 3.25, new Date(5), 'a', 'text', '日本', new Uint8Array([1, 2]).buffer, ['a', 2], [['x'], 1]];
  await createDb(page.indexedDB, 'every-kind', 5, {
    values: { records: values.map((v, i) => [i, v]) },
    keys: { records: keys.map((k, i) => [k, i]) },
    inline: {
      keyPath: 'id', autoIncrement: true, indexes: [['byTag', 'tag', { unique: false, multiEntry: false }]],
      records: Array.from({ length: 50 }, (_, i) => [null, { id: i + 1, tag: `t${i % 7}`, at: new Date(86400000 * i) }]),
    },
    empty: {},
  });
}
