// The launcher page's controller: texts in two languages, the main button,
// and the rendering of what the backend answers. Everything outside the page
// goes through the `norwen` object that the window shell injects.

const HOST = "@NORWEN_WEBHOST@";
const SITE = `https://${HOST}`;
const LANG_KEY = "norwen.lang";
const STATUS_REFRESH_MS = 30000;
const PLAY_SETTLE_MS = 3000;
const DASH = "\u2013";

const STRINGS = {
  pt: {
    site: "Site",
    createAccount: "Criar conta",
    guide: "Guia",
    news: "Novidades",
    loading: "Carregando…",
    world: "Mundo vivo",
    checking: "Verificando…",
    online: "Online",
    peak: "Recorde",
    client: "Cliente",
    version: "Versão",
    launcher: "Launcher",
    openFolder: "Abrir pasta do jogo",
    wait: "Aguarde",
    play: "Jogar",
    install: "Instalar",
    update: "Atualizar",
    retry: "Tentar de novo",
    noNews: "Nenhuma novidade por enquanto.",
    serverOn: "Servidor online",
    serverOff: "Servidor offline",
    serverUnknown: "Status indisponível",
    notInstalled: "não instalado",
    verifying: "Verificando arquivos…",
    ready: "Tudo pronto. Bom jogo!",
    needInstall: (size) => `Pronto para instalar (${size}).`,
    needUpdate: (size) => `Atualização disponível (${size}).`,
    downloading: "Baixando…",
    files: (a, b) => `${a} de ${b} arquivos`,
    launching: "Abrindo o Norwen…",
    launcherOutdated:
      "Esta versão do launcher está desatualizada. Atualize-o pela Microsoft Store ou baixe de novo em " +
      HOST + ".",
    errors: {
      network: "Não foi possível falar com o servidor de atualização. Verifique sua internet.",
      bad_manifest: "A lista de arquivos do servidor está inválida. Tente mais tarde.",
      corrupt: "Um arquivo chegou corrompido. Tente de novo.",
      in_use: "Feche o jogo antes de atualizar.",
      disk: "Não foi possível gravar os arquivos. Verifique o espaço em disco.",
      launch: "Não foi possível abrir o jogo.",
      launcher_outdated: "Atualize o launcher para continuar.",
      busy: "Já existe uma atualização em andamento.",
      needs_update: "Atualize o jogo antes de jogar.",
      unknown: "Algo deu errado.",
    },
  },
  en: {
    site: "Website",
    createAccount: "Create account",
    guide: "Guide",
    news: "News",
    loading: "Loading…",
    world: "Living world",
    checking: "Checking…",
    online: "Online",
    peak: "Record",
    client: "Client",
    version: "Version",
    launcher: "Launcher",
    openFolder: "Open game folder",
    wait: "Please wait",
    play: "Play",
    install: "Install",
    update: "Update",
    retry: "Try again",
    noNews: "No news yet.",
    serverOn: "Server online",
    serverOff: "Server offline",
    serverUnknown: "Status unavailable",
    notInstalled: "not installed",
    verifying: "Checking files…",
    ready: "All set. Have fun!",
    needInstall: (size) => `Ready to install (${size}).`,
    needUpdate: (size) => `Update available (${size}).`,
    downloading: "Downloading…",
    files: (a, b) => `${a} of ${b} files`,
    launching: "Starting Norwen…",
    launcherOutdated:
      "This launcher version is out of date. Update it from the Microsoft Store or download it again at " +
      HOST + ".",
    errors: {
      network: "Could not reach the update server. Check your connection.",
      bad_manifest: "The server's file list is invalid. Please try later.",
      corrupt: "A file arrived corrupted. Please try again.",
      in_use: "Close the game before updating.",
      disk: "Could not write the game files. Check your free disk space.",
      launch: "Could not start the game.",
      launcher_outdated: "Update the launcher to continue.",
      busy: "An update is already running.",
      needs_update: "Update the game before playing.",
      unknown: "Something went wrong.",
    },
  },
};

// What the main button does in each mode, and the key of its text.
const BUTTON_KEYS = {
  wait: "wait",
  install: "install",
  update: "update",
  play: "play",
  retry: "retry",
  outdated: "update",
};

let lang = chooseLanguage();
let mode = "wait";
let lastCheck = null;
let lastError = null;

const $ = (id) => document.getElementById(id);
const el = {
  lang: $("lang"),
  winMin: $("win-min"),
  winClose: $("win-close"),
  newsList: $("news-list"),
  statusDot: $("status-dot"),
  statusText: $("status-text"),
  statOnline: $("stat-online"),
  statPeak: $("stat-peak"),
  clientVersion: $("client-version"),
  launcherVersion: $("launcher-version"),
  openDir: $("open-dir"),
  progressText: $("progress-text"),
  barFill: $("bar-fill"),
  progressDetail: $("progress-detail"),
  mainBtn: $("main-btn"),
};

function chooseLanguage() {
  let stored = null;
  try {
    stored = localStorage.getItem(LANG_KEY);
  } catch {
    // Storage may be unavailable on the page's origin; fall back to the system language.
  }
  // The page only ever stores "pt" or "en"; anything else is treated as absent.
  if (stored && Object.hasOwn(STRINGS, stored)) return stored;
  const system = (navigator.language || "").toLowerCase();
  return system.startsWith("pt") ? "pt" : "en";
}

function t(key, ...args) {
  const table = STRINGS[lang];
  if (!Object.hasOwn(table, key)) return key;
  const entry = table[key];
  return typeof entry === "function" ? entry(...args) : entry;
}

function fmtBytes(n) {
  const value = num(n);
  const KB = 1024;
  const MB = KB * 1024;
  const GB = MB * 1024;
  if (value >= GB) return `${(value / GB).toFixed(2)} GB`;
  if (value >= MB) return `${(value / MB).toFixed(1)} MB`;
  if (value >= KB) return `${Math.round(value / KB)} KB`;
  return `${value} B`;
}

function errorText(err) {
  const code = String(err).split(":")[0].trim();
  const errors = STRINGS[lang].errors;
  return Object.hasOwn(errors, code) ? errors[code] : errors.unknown;
}

// Plain text only: answers from the backend never reach the page as markup.
// Only strings and numbers are shown; anything else (an object, whose
// conversion to text could run or throw, say) shows as nothing.
function text(value) {
  if (typeof value === "string") return value;
  if (typeof value === "number") return String(value);
  return "";
}

// A number from the backend, or 0 for anything that is not one.
function num(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// A member of a record from outside: its own, never one it inherits.
function field(record, key) {
  return record !== null && typeof record === "object" && Object.hasOwn(record, key)
    ? record[key]
    : undefined;
}

// A figure of the server status: its own number or text, else the dash
// that also shows before the first answer. A number too large for a double
// arrives as Infinity, which is no figure either.
function figure(record, key) {
  const value = field(record, key);
  if (typeof value === "string") return value;
  return Number.isFinite(value) ? String(value) : DASH;
}

function setProgress(message, fraction, detail = "", error = false) {
  el.progressText.textContent = message;
  el.progressText.classList.toggle("error", error);
  const indeterminate = fraction === null;
  el.barFill.classList.toggle("indeterminate", indeterminate);
  if (indeterminate) {
    el.barFill.style.width = "";
  } else {
    const f = Number.isFinite(fraction) ? Math.min(Math.max(fraction, 0), 1) : 0;
    el.barFill.style.width = `${Math.round(f * 100)}%`;
  }
  el.progressDetail.textContent = detail;
}

function setButton(newMode, enabled = true) {
  mode = newMode;
  el.mainBtn.textContent = t(BUTTON_KEYS[newMode]);
  el.mainBtn.disabled = !enabled;
}

function renderState() {
  if (lastError !== null) {
    setProgress(errorText(lastError), 0, String(lastError), true);
    setButton("retry");
    return;
  }
  if (!lastCheck) return;

  const installed = text(lastCheck.installedVersion);
  el.clientVersion.textContent = installed || t("notInstalled");
  el.launcherVersion.textContent = text(lastCheck.launcherVersion);

  if (lastCheck.launcherOutdated === true) {
    setProgress(t("launcherOutdated"), 0, "", true);
    setButton("outdated");
  } else if (num(lastCheck.neededFiles) > 0) {
    // What will travel, where the backend tells it (compressed objects,
    // reused chunks); an older backend gives the files' sizes only.
    const download = field(lastCheck, "downloadBytes");
    const size = fmtBytes(Number.isFinite(download) ? download : lastCheck.neededBytes);
    if (installed === "") {
      setProgress(t("needInstall", size), 0, text(lastCheck.remoteVersion));
      setButton("install");
    } else {
      setProgress(t("needUpdate", size), 0, text(lastCheck.remoteVersion));
      setButton("update");
    }
  } else {
    setProgress(t("ready"), 1, text(lastCheck.remoteVersion));
    setButton("play");
  }
}

function renderNews(items) {
  const list = Array.isArray(items) ? items : [];
  const nodes = [];
  if (list.length === 0) {
    const li = document.createElement("li");
    li.className = "muted";
    li.textContent = t("noNews");
    nodes.push(li);
  }
  for (const item of list) {
    const entry = item && typeof item === "object" ? item : {};
    const li = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "news-item";
    const title = document.createElement("span");
    title.className = "news-title";
    title.textContent = text(entry.title);
    const date = document.createElement("span");
    date.className = "news-date";
    date.textContent = text(entry.date);
    const summary = document.createElement("p");
    summary.className = "news-summary";
    summary.textContent = text(entry.summary);
    button.append(title, date, summary);
    const url = entry.url;
    if (typeof url === "string" && url !== "") {
      button.addEventListener("click", () => openUrl(url));
    }
    li.append(button);
    nodes.push(li);
  }
  el.newsList.replaceChildren(...nodes);
}

function openUrl(url) {
  // The shell refuses addresses outside the website; the page shows nothing then.
  norwen.opener.openUrl(url).catch(() => {});
}

async function check() {
  lastError = null;
  setButton("wait", false);
  setProgress(t("verifying"), null);
  try {
    lastCheck = await norwen.invoke("check");
    renderNews(lastCheck ? lastCheck.news : []);
  } catch (err) {
    lastError = err;
  }
  renderState();
  refreshStatus();
}

async function runUpdate() {
  setButton("wait", false);
  setProgress(t("downloading"), 0);
  try {
    await norwen.invoke("update");
  } catch (err) {
    lastError = err;
    renderState();
    return;
  }
  await check();
}

async function play() {
  setButton("wait", false);
  setProgress(t("launching"), 1);
  try {
    await norwen.invoke("play");
  } catch (err) {
    lastError = err;
    renderState();
    return;
  }
  setTimeout(renderState, PLAY_SETTLE_MS);
}

async function refreshStatus() {
  let status;
  try {
    status = await norwen.invoke("server_status");
  } catch {
    el.statusDot.className = "dot";
    el.statusText.textContent = t("serverUnknown");
    return;
  }
  // The document is the game server's, passed through as it came: only its
  // own members count, and only numbers and texts are shown.
  const online = Boolean(field(status, "online"));
  el.statusDot.className = online ? "dot on" : "dot off";
  el.statusText.textContent = t(online ? "serverOn" : "serverOff");
  el.statOnline.textContent = online ? figure(status, "players") : DASH;
  el.statPeak.textContent = figure(status, "peak");
}

function onProgress(event) {
  const p = (event && event.payload) || {};
  if (p.phase === "verify") {
    const fraction = num(p.filesTotal) > 0 ? num(p.filesDone) / num(p.filesTotal) : null;
    setProgress(t("verifying"), fraction, text(p.current));
  } else {
    const done = num(p.doneBytes);
    const total = num(p.totalBytes);
    setProgress(
      `${t("downloading")} ${fmtBytes(done)} / ${fmtBytes(total)}`,
      total > 0 ? done / total : 1,
      `${t("files", text(p.filesDone), text(p.filesTotal))} \u00b7 ${text(p.current)}`,
    );
  }
}

function applyLanguage() {
  document.documentElement.lang = lang === "pt" ? "pt-BR" : "en";
  el.lang.textContent = lang.toUpperCase();
  for (const node of document.querySelectorAll("[data-i18n]")) {
    node.textContent = t(node.dataset.i18n);
  }
  renderState();
  if (lastCheck) renderNews(lastCheck.news);
  refreshStatus();
}

function switchLanguage() {
  lang = lang === "pt" ? "en" : "pt";
  try {
    localStorage.setItem(LANG_KEY, lang);
  } catch {
    // Not remembered, but the switch still applies for this run.
  }
  applyLanguage();
}

function onMainButton() {
  switch (mode) {
    case "install":
    case "update":
      runUpdate();
      break;
    case "play":
      play();
      break;
    case "retry":
      check();
      break;
    case "outdated":
      openUrl(`${SITE}/baixar`);
      break;
    default:
      break;
  }
}

function start() {
  el.winMin.addEventListener("click", () => norwen.window.minimize().catch(() => {}));
  el.winClose.addEventListener("click", () => norwen.window.close().catch(() => {}));
  el.lang.addEventListener("click", switchLanguage);
  for (const node of document.querySelectorAll("[data-href]")) {
    node.addEventListener("click", () => openUrl(node.dataset.href));
  }
  el.openDir.addEventListener("click", () => norwen.invoke("open_install_dir").catch(() => {}));
  el.mainBtn.addEventListener("click", onMainButton);
  document.addEventListener("contextmenu", (e) => e.preventDefault());

  applyLanguage();
  check();
  setInterval(refreshStatus, STATUS_REFRESH_MS);
}

// Progress can arrive as soon as a check starts, so listen before anything runs.
norwen.listen("update-progress", onProgress).catch(() => {});

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", start, { once: true });
} else {
  start();
}
