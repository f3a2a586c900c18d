// Native API and read-only progress forwarding. Site code owns UI and PKCE.
//
// Injected at document start into the main window's top frame. Filled in by
// the shell before injection; must stay a complete statement, because the
// shell appends the storage snapshot script right after it.
(function () {
  'use strict';

  const ORIGINS = __TVK_ORIGINS__;
  const SCHEME = '__TVK_SCHEME__';

  if (location.protocol !== 'http:' && location.protocol !== 'https:') return;
  if (ORIGINS.indexOf(location.origin) < 0) return;
  if (window.top !== window) return;
  if (window.TvkDesktop !== undefined) return;

  const LOGIN_TIMEOUT_MS = 600000;
  const STATUS_INTERVAL_MS = 30000;
  const MAX_CODE_UNITS = 4096;
  const MAX_PLAN_UNITS = 200;
  const MAX_COUNT = 4294967295;

  const TEXT_NO_BRIDGE = '殻の橋が使えません';
  const TEXT_NO_EVENTS = 'ログインの戻りを受け取れません';
  const TEXT_BAD_OPTIONS = 'ログイン設定が正しくありません';
  const TEXT_BUSY = 'ログインを進めています';
  const TEXT_LEFTOVER = '前のログインの処理が残っています。画面を開き直してください';
  const TEXT_TIMEOUT = 'ログインの待ち時間が過ぎました';
  const TEXT_CANCELLED = 'ログインがキャンセルされました';
  const TEXT_OPEN_FAILED = 'ログイン画面を開けませんでした';

  let pending = null;
  let recovery = null;
  const delivered = new Set();
  let dispatch = Promise.resolve();
  let readyDone = false;

  function cancelledError(message) {
    const err = new Error(message);
    err.code = 'TVK_CANCELLED';
    return err;
  }

  function pageApi() {
    const api = window.__PLATFORM__;
    return api !== null && typeof api === 'object' ? api : null;
  }

  function invoke(command, args) {
    const api = pageApi();
    const core = api && api.core;
    if (!core || typeof core.invoke !== 'function') {
      return Promise.reject(new Error(TEXT_NO_BRIDGE));
    }
    try {
      return Promise.resolve(core.invoke(command, args === undefined ? {} : args));
    } catch (err) {
      // A throwing channel still answers as a rejection, never as a page error.
      return Promise.reject(err);
    }
  }

  // Both login events must be subscribed before any login may start.
  const listening = Promise.resolve().then(function () {
    const api = pageApi();
    const events = api && api.event;
    if (!events || typeof events.listen !== 'function') {
      throw new Error(TEXT_NO_EVENTS);
    }
    return Promise.all([
      events.listen('tvk-auth-callback', function (event) {
        receive(event ? event.payload : undefined);
      }),
      events.listen('tvk-auth-ended', function (event) {
        ended(event ? event.payload : undefined);
      }),
    ]).then(function () {});
  });
  listening.catch(function () {});

  function validCallback(callback) {
    if (callback === null || callback === undefined) return false;
    const id = callback.id;
    const url = callback.url;
    if (typeof id !== 'string' || !/^[0-9a-f]{64}$/.test(id)) return false;
    if (typeof url !== 'string') return false;
    let u;
    try {
      u = new URL(url);
    } catch (err) {
      return false;
    }
    if (u.protocol !== SCHEME + ':' || u.hostname !== 'auth-callback') return false;
    if (u.port !== '' || u.username !== '' || u.password !== '') return false;
    if (u.pathname !== '' && u.pathname !== '/') return false;
    if (u.hash !== '') return false;
    const pairs = Array.from(new URLSearchParams(u.search));
    if (pairs.length !== 1) return false;
    const key = pairs[0][0];
    const value = pairs[0][1];
    if (key === 'error') return /^[a-z0-9_]{1,64}$/.test(value);
    if (key !== 'code') return false;
    if (value.length === 0 || value.length > MAX_CODE_UNITS) return false;
    return !/[\s\u0000-\u001f\u007f]/.test(value);
  }

  async function deliver(callback) {
    if (!validCallback(callback)) return;
    const id = callback.id;
    if (delivered.has(id)) return;
    const result = { id: id, url: callback.url };
    if (pending) {
      const login = pending;
      delivered.add(id);
      pending = null;
      clearTimeout(login.timer);
      login.resolve(result);
      return;
    }
    if (recovery) {
      const handler = recovery;
      delivered.add(id);
      try {
        await handler(result);
      } catch (err) {
        // Still queued in the shell: offer it again at the next drain.
        delivered.delete(id);
      }
    }
    // Nobody to take it: it stays queued in the shell for a later drain.
  }

  function receive(callback) {
    dispatch = dispatch.then(function () {
      return deliver(callback);
    }).catch(function () {});
    return dispatch;
  }

  function ended(payload) {
    if (!pending) return;
    const login = pending;
    pending = null;
    clearTimeout(login.timer);
    const reason = payload !== null && payload !== undefined ? payload.reason : undefined;
    if (reason === 'cancelled') {
      login.reject(cancelledError(TEXT_CANCELLED));
    } else if (reason === 'busy') {
      login.reject(new Error(TEXT_BUSY));
    } else {
      login.reject(new Error(TEXT_OPEN_FAILED));
    }
  }

  async function drain() {
    await listening;
    const list = await invoke('get_auth_callbacks');
    for (const callback of list) {
      await receive(callback);
    }
    return list;
  }

  async function authenticate(opts) {
    if (opts === null || opts === undefined || typeof opts.url !== 'string' ||
        opts.callbackScheme !== SCHEME) {
      throw new Error(TEXT_BAD_OPTIONS);
    }
    if (pending) throw new Error(TEXT_BUSY);
    await drain();
    if (pending) throw new Error(TEXT_BUSY);
    const left = await invoke('get_auth_callbacks');
    // Checked once more: another call may have started its login while this
    // one waited, and two logins at once would orphan the first promise.
    if (pending) throw new Error(TEXT_BUSY);
    if (left.length > 0) throw new Error(TEXT_LEFTOVER);
    const url = opts.url;
    return new Promise(function (resolve, reject) {
      const login = { resolve: resolve, reject: reject, timer: null };
      login.timer = setTimeout(function () {
        if (pending !== login) return;
        pending = null;
        reject(cancelledError(TEXT_TIMEOUT));
      }, LOGIN_TIMEOUT_MS);
      pending = login;
      invoke('open_auth', { url: url }).then(null, function () {
        if (pending !== login) return;
        pending = null;
        clearTimeout(login.timer);
        reject(new Error(TEXT_OPEN_FAILED));
      });
    });
  }

  function onAuthCallback(handler) {
    if (typeof handler !== 'function') {
      throw new TypeError('callback must be a function');
    }
    recovery = handler;
    drain().catch(function () {});
    return function () {
      if (recovery === handler) recovery = null;
    };
  }

  async function ackAuthCallback(id, outcome) {
    let word = null;
    if (outcome !== null && outcome !== undefined &&
        (outcome.result === 'ok' || outcome.result === 'failed')) {
      word = outcome.result;
    }
    const answer = await invoke('ack_auth_callback', { id: id, outcome: word });
    delivered.add(id);
    return answer;
  }

  function isCount(n) {
    return typeof n === 'number' && Number.isInteger(n) && n >= 0 && n <= MAX_COUNT;
  }

  function isNullOrCount(n) {
    return n === null || isCount(n);
  }

  function validStatus(s) {
    if (s === null || s === undefined) return false;
    if (typeof s.day !== 'string' || !/^[0-9]{4}-[0-9]{2}-[0-9]{2}$/.test(s.day)) return false;
    if (!Number.isSafeInteger(s.updatedAt) || s.updatedAt <= 0) return false;
    if (!isCount(s.answers) || !isCount(s.minutes)) return false;
    if (s.plan !== null && (typeof s.plan !== 'string' || s.plan.length > MAX_PLAN_UNITS)) {
      return false;
    }
    const goals = s.goals;
    if (!Array.isArray(goals) || goals.length > 2) return false;
    const kinds = [];
    for (const g of goals) {
      if (g === null || g === undefined) return false;
      if (g.kind !== 'solve' && g.kind !== 'understand') return false;
      if (!isCount(g.done) || !isCount(g.target)) return false;
      if (kinds.indexOf(g.kind) >= 0) return false;
      kinds.push(g.kind);
    }
    return isNullOrCount(s.goalDone) && isNullOrCount(s.goalTarget);
  }

  function sendStatus() {
    let status = null;
    try {
      if (typeof window.TvkDesktopStatus === 'function') {
        const s = window.TvkDesktopStatus();
        if (validStatus(s)) {
          status = {
            day: s.day,
            updatedAt: s.updatedAt,
            answers: s.answers,
            minutes: s.minutes,
            plan: s.plan,
            goals: s.goals.map(function (g) {
              return { kind: g.kind, done: g.done, target: g.target };
            }),
            goalDone: s.goalDone,
            goalTarget: s.goalTarget,
          };
        }
      }
    } catch (err) {
      status = null;
    }
    return invoke('set_status', { status: status });
  }

  function ignore() {}

  function ready() {
    if (readyDone) return;
    readyDone = true;
    if (document.querySelector('link[rel="manifest"]')) {
      invoke('page_ok').then(ignore, ignore);
    }
    sendStatus().then(ignore, ignore);
    setInterval(function () {
      sendStatus().then(ignore, ignore);
    }, STATUS_INTERVAL_MS);
    document.addEventListener('visibilitychange', function () {
      sendStatus().then(ignore, ignore);
    });
  }

  window.TvkDesktop = Object.freeze({
    platform: 'webkitgtk',
    callbackScheme: SCHEME,
    authenticate: authenticate,
    onAuthCallback: onAuthCallback,
    ackAuthCallback: ackAuthCallback,
    openExternal: function (url) {
      return invoke('open_external', { url: String(url) });
    },
    focusAiTab: function (url) {
      return invoke('focus_ai_tab', { url: String(url) });
    },
    refreshStatus: function () {
      return sendStatus();
    },
  });

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ready);
  } else {
    ready();
  }
})();
