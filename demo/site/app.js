// The demonstration site: a few questions in IndexedDB, the plan and the
// daily target in local storage, the day's status for the shell through
// TvkDesktopStatus, and every bridge call of TvkDesktop behind a button.
"use strict";

const desk = window.TvkDesktop || null;
const AUTH_ORIGIN = window.DEMO_AUTH_ORIGIN;
const $ = (id) => document.getElementById(id);
const say = (id, text, cls = "") => { const el = $(id); el.textContent = text; el.className = "answer " + cls; };
const failure = (e) => (e && e.message) || String(e);

const QUESTIONS = [
  { id: 1, text: "日本でいちばん高い山は？", choices: ["富士山", "北岳", "奥穂高岳", "槍ヶ岳"], answer: 0 },
  { id: 2, text: "図の三角形 ABC で、∠A + ∠B + ∠C は何度？", choices: ["90度", "180度", "270度", "360度"], answer: 1, figure: true },
  { id: 3, text: "水の化学式は？", choices: ["CO₂", "O₂", "H₂O", "NaCl"], answer: 2 },
  { id: 4, text: "「春眠暁を覚えず」で始まる詩の作者は？", choices: ["李白", "杜甫", "白居易", "孟浩然"], answer: 3 },
  { id: 5, text: "英語で「ありがとう」は？", choices: ["Thank you", "Sorry", "Hello", "Goodbye"], answer: 0 },
];

// --- storage ------------------------------------------------------------

const settings = {
  read() {
    try { return { plan: "基本コース", target: 5, ...JSON.parse(localStorage.getItem("demo-settings") || "{}") }; }
    catch { return { plan: "基本コース", target: 5 }; }
  },
  write(s) { localStorage.setItem("demo-settings", JSON.stringify(s)); },
};

function openDb() {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open("talvenko-demo", 1);
    req.onupgradeneeded = () => {
      const db = req.result;
      const q = db.createObjectStore("questions", { keyPath: "id" });
      for (const item of QUESTIONS) q.put(item);
      db.createObjectStore("answers", { autoIncrement: true }).createIndex("byDay", "day");
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function all(db, store) {
  return new Promise((resolve, reject) => {
    const req = db.transaction(store).objectStore(store).getAll();
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function change(db, store, fn) {
  return new Promise((resolve, reject) => {
    const tx = db.transaction(store, "readwrite");
    fn(tx.objectStore(store));
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
  });
}

const localDay = (t = new Date()) =>
  `${t.getFullYear()}-${String(t.getMonth() + 1).padStart(2, "0")}-${String(t.getDate()).padStart(2, "0")}`;

// --- the study status the shell shows -------------------------------------

let answers = null; // every answer record, once loaded

function studyStatus() {
  if (!answers) return null;
  const s = settings.read();
  const today = answers.filter((a) => a.day === localDay());
  const solved = today.length;
  const understood = today.filter((a) => a.correct).length;
  const target = Math.max(1, Number(s.target) || 5);
  const understandTarget = Math.ceil(target * 0.6);
  return {
    day: localDay(),
    updatedAt: Date.now(),
    answers: solved,
    minutes: Math.round(today.reduce((m, a) => m + Math.min(a.ms, 300000), 0) / 60000),
    plan: s.plan || null,
    goals: [
      { kind: "solve", done: solved, target },
      { kind: "understand", done: understood, target: understandTarget },
    ],
    goalDone: Math.min(solved, target) + Math.min(understood, understandTarget),
    goalTarget: target + understandTarget,
  };
}
window.TvkDesktopStatus = studyStatus;

async function tellShell(where) {
  if ($("status")) $("status").textContent = JSON.stringify(studyStatus(), null, 2);
  if (!desk) return;
  try {
    await desk.refreshStatus();
    if (where) say(where, "殻に知らせました。トレイのメニューを見てください。", "ok");
  } catch (e) {
    if (where) say(where, "殻の答え: " + failure(e), "ng");
  }
}

// --- pages ------------------------------------------------------------------

async function quizPage(db) {
  const questions = await all(db, "questions");
  let shownAt = Date.now();
  let current = questions[answers.length % questions.length];
  const show = () => {
    shownAt = Date.now();
    $("question").textContent = `問${current.id}. ${current.text}`;
    $("figure").hidden = !current.figure;
    $("verdict").textContent = "";
    $("next").hidden = true;
    const box = $("choices");
    box.replaceChildren(...current.choices.map((c, i) => {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = c;
      b.onclick = () => choose(i);
      return b;
    }));
    $("ask-ai").href = "https://chatgpt.com/?q=" + encodeURIComponent(current.text);
    $("ask-search").href = "https://www.google.com/search?q=" + encodeURIComponent(current.text);
  };
  const choose = async (i) => {
    const record = { question: current.id, choice: i, correct: i === current.answer, day: localDay(), at: Date.now(), ms: Date.now() - shownAt };
    await change(db, "answers", (s) => s.add(record));
    answers.push(record);
    for (const b of $("choices").children) b.disabled = true;
    $("verdict").textContent = record.correct ? "正解です。" : `ちがいます。正しくは「${current.choices[current.answer]}」。`;
    $("verdict").className = record.correct ? "ok" : "ng";
    $("next").hidden = false;
    tellShell();
  };
  $("next").onclick = () => { current = questions[answers.length % questions.length]; show(); };
  show();

  // Images open in a preview window of the shell (a data: URL of the figure).
  const figure = await fetch("/figure.svg").then((r) => r.text());
  const figureUrl = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(figure);
  document.querySelector("#figure img").onclick = () => window.open(figureUrl);

  for (const id of ["ask-ai", "ask-search"]) {
    $(id).onclick = async (ev) => {
      if (!desk) return; // an ordinary browser follows the link itself
      ev.preventDefault();
      say("ai-answer", "既定のブラウザに頼んでいます…");
      try {
        const how = await desk.focusAiTab($(id).href);
        const words = { focused: "開いていたタブを前に出しました。", opened: "新しいタブで開きました。", external: "既定のブラウザで開きました。" };
        say("ai-answer", `殻の答え: ${how}（${words[how] || ""}）`, "ok");
      } catch (e) {
        say("ai-answer", "殻の答え: " + failure(e), "ng");
      }
    };
  }
}

async function logPage(db) {
  const render = () => {
    $("log").replaceChildren(...answers.slice().reverse().map((a) => {
      const li = document.createElement("li");
      li.textContent = `${new Date(a.at).toLocaleString("ja-JP")} 問${a.question} ${a.correct ? "○" : "×"}`;
      return li;
    }));
    if (!answers.length) $("log").replaceChildren(Object.assign(document.createElement("li"), { textContent: "まだ記録がありません。" }));
  };
  $("clear-log").onclick = async () => {
    await change(db, "answers", (s) => s.clear());
    answers = [];
    render();
    tellShell();
  };
  render();
}

function dashboardPage() {
  const s = settings.read();
  $("plan").value = s.plan;
  $("target").value = s.target;
  const save = () => {
    settings.write({ plan: $("plan").value.trim(), target: Math.max(1, Math.min(50, Number($("target").value) || 5)) });
    tellShell("status-answer");
  };
  $("plan").onchange = save;
  $("target").onchange = save;
  $("send-status").onclick = () => tellShell("status-answer");
  $("status").textContent = JSON.stringify(studyStatus(), null, 2);
}

// --- login: the page owns PKCE; the shell only opens the provider's page ----

const base64url = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes))).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

function showUser() {
  const user = JSON.parse(localStorage.getItem("demo-user") || "null");
  $("user").textContent = user ? `${user.name}さん（${user.provider}）としてログインしています。` : "ログインしていません。";
  $("logout").hidden = !user;
}

// Exchanges the callback's code for a token, then tells the shell how it went.
async function finishLogin(callback) {
  const query = new URL(callback.url).searchParams;
  let result = "failed";
  try {
    if (query.has("error")) throw new Error(`ログインできませんでした（${query.get("error")}）`);
    const verifier = localStorage.getItem("demo-pkce-verifier");
    const r = await fetch(AUTH_ORIGIN + "/auth/v1/token", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ code: query.get("code"), code_verifier: verifier }),
    });
    if (!r.ok) throw new Error("コードをトークンに引き換えられませんでした");
    const token = await r.json();
    localStorage.setItem("demo-user", JSON.stringify(token.user));
    result = "ok";
    say("login-answer", "ログインしました。", "ok");
  } catch (e) {
    say("login-answer", failure(e), "ng");
  } finally {
    localStorage.removeItem("demo-pkce-verifier");
    showUser();
    await desk.ackAuthCallback(callback.id, { result }).catch((e) => say("login-answer", "殻の答え: " + failure(e), "ng"));
  }
}

function accountPage() {
  showUser();
  $("logout").onclick = () => { localStorage.removeItem("demo-user"); showUser(); };
  if (!desk) {
    for (const button of document.querySelectorAll("button.login")) button.onclick = () => say("login-answer", "ログインは殻の中でだけ試せます。", "ng");
    return;
  }
  // A callback that arrives after a reload of this page still gets finished.
  desk.onAuthCallback(finishLogin);
  for (const button of document.querySelectorAll("button.login")) {
    button.onclick = async () => {
      const verifier = base64url(crypto.getRandomValues(new Uint8Array(32)));
      const challenge = base64url(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier)));
      localStorage.setItem("demo-pkce-verifier", verifier);
      const url = new URL(AUTH_ORIGIN + "/auth/v1/authorize");
      url.search = new URLSearchParams({
        provider: button.dataset.provider,
        redirect_to: desk.callbackScheme + "://auth-callback",
        code_challenge: challenge,
        code_challenge_method: "S256",
      }).toString();
      say("login-answer", "ログイン画面を開いています…");
      try {
        await finishLogin(await desk.authenticate({ url: url.href, callbackScheme: desk.callbackScheme }));
      } catch (e) {
        say("login-answer", "殻の答え: " + failure(e), "ng");
      }
    };
  }
}

// --- start --------------------------------------------------------------------

async function main() {
  $("shell").textContent = desk
    ? `デスクトップ版の殻の中で動いています（TvkDesktop: ${desk.platform}）。`
    : "ふつうのブラウザで開いています。殻の機能は殻の中でだけ使えます。";
  const page = document.querySelector(`section[data-page="${location.pathname}"]`) || document.querySelector('section[data-page="/"]');
  for (const s of document.querySelectorAll("section[data-page]")) s.hidden = s !== page;
  const db = await openDb();
  answers = await all(db, "answers");
  const pages = { "/": quizPage, "/log": logPage, "/dashboard": dashboardPage, "/account": accountPage };
  await (pages[page.dataset.page] || (() => {}))(db);
  tellShell();
}

main().catch((e) => { $("shell").textContent = "デモを始められませんでした: " + failure(e); });
