// Browser, page server and fake bridge for the page's tests.
//
// The fake `norwen` object has the real bridge's shape. It records every call
// in window.__fake.calls; each command call stays pending until the test
// answers it (resolve/reject the oldest pending call of that command), unless
// the test set an automatic answer for the command. openUrl refuses what the
// real shell refuses: anything but https://HOST/... and https://www.HOST/...
// An answer given as JSON text ({ok: true, json}) reaches the page the way the
// real bridge delivers every answer: parsed by JSON.parse, so members such as
// "__proto__" or "toString" arrive as plain data. Every policy violation the
// page meets is kept in window.__violations.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { startPageServer, startOutsideServer, REPO } from "./server.js";

export const WEBHOST = "norwen.test";
export const ARTIFACTS = process.env.NORWEN_PAGE_ARTIFACTS || path.join(REPO, "tests/page/artifacts");

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function fakeBridge(config) {
  const calls = [];
  const pending = [];
  const auto = Object.assign({}, config.auto);
  const listeners = new Map();
  const host = config.webHost;

  function allowedUrl(url) {
    let u;
    try {
      u = new URL(url);
    } catch {
      return false;
    }
    return u.protocol === "https:" && (u.hostname === host || u.hostname === `www.${host}`) &&
      u.username === "" && u.password === "" && u.port === "";
  }

  // The value a command answers: JSON text parsed as the real bridge does;
  // `prototype` gives the parsed object inherited members, as a document
  // pasted into script source as an object literal could have had.
  function answerValue(a) {
    if (!Object.hasOwn(a, "json")) return structuredClone(a.value);
    const value = JSON.parse(a.json);
    if (a.prototype) Object.setPrototypeOf(value, a.prototype);
    return value;
  }

  function invoke(cmd) {
    calls.push({ kind: "invoke", arg: cmd });
    const known = ["check", "update", "play", "server_status", "open_install_dir"];
    if (!known.includes(cmd)) return Promise.reject(`forbidden: unknown command ${cmd}`);
    if (Object.hasOwn(auto, cmd)) {
      const a = auto[cmd];
      return a.ok ? Promise.resolve(answerValue(a)) : Promise.reject(a.error);
    }
    return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
  }

  function settle(cmd, fn, newest = false) {
    const i = newest ? pending.findLastIndex((p) => p.cmd === cmd) : pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error(`no pending ${cmd} call`);
    const [p] = pending.splice(i, 1);
    fn(p);
  }

  const windowOps = {};
  for (const op of ["minimize", "close", "startDragging", "toggleMaximize"]) {
    windowOps[op] = () => {
      calls.push({ kind: "window", arg: op });
      return Promise.resolve(undefined);
    };
  }

  const norwen = {
    invoke,
    listen(event, handler) {
      calls.push({ kind: "listen", arg: event });
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {
        const list = listeners.get(event);
        const i = list.indexOf(handler);
        if (i >= 0) list.splice(i, 1);
      });
    },
    window: Object.freeze(windowOps),
    opener: Object.freeze({
      openUrl(url) {
        const ok = allowedUrl(url);
        calls.push({ kind: "openUrl", arg: url, ok });
        return ok ? Promise.resolve(undefined) : Promise.reject(`forbidden: openUrl ${url}`);
      },
    }),
  };
  Object.defineProperty(window, "norwen", { value: Object.freeze(norwen), writable: false, configurable: false });

  window.__fake = {
    calls,
    auto,
    pendingCount: (cmd) => pending.filter((p) => p.cmd === cmd).length,
    invoked: (cmd) => calls.filter((c) => c.kind === "invoke" && c.arg === cmd).length,
    resolve: (cmd, value) => settle(cmd, (p) => p.resolve(value)),
    resolveJson: (cmd, json) => settle(cmd, (p) => p.resolve(answerValue({ json }))),
    reject: (cmd, error) => settle(cmd, (p) => p.reject(error)),
    rejectNewest: (cmd, error) => settle(cmd, (p) => p.reject(error), true),
    emit(event, payload) {
      for (const h of listeners.get(event) || []) h({ event, payload });
    },
  };

  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__violations.push({ directive: e.effectiveDirective, uri: e.blockedURI, sample: e.sample }));

  if (config.storedLang !== undefined && !sessionStorage.getItem("__seeded")) {
    sessionStorage.setItem("__seeded", "1");
    localStorage.setItem("norwen.lang", config.storedLang);
  }
}

export async function startBrowser() {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    // Keep the page's own scrollbars, so screenshots show the news list's.
    ignoreDefaultArgs: ["--hide-scrollbars"],
  });
  const server = await startPageServer(WEBHOST);
  const outside = await startOutsideServer();
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return {
    browser,
    server,
    outside,
    async close() {
      await browser.close();
      server.close();
      outside.close();
    },
  };
}

export const ONLINE = { online: true, players: 128, peak: 342 };

// Opens the page in a fresh context (fresh storage) with the fake bridge.
// options: locale, storedLang, auto (command -> {ok, value} | {ok:false, error}),
// clock (a paused fake clock installed before the page runs).
export async function openPage(env, options = {}) {
  const context = await env.browser.newContext({
    viewport: { width: 1040, height: 640 },
    locale: options.locale || "pt-BR",
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const auto = options.auto || { server_status: { ok: true, value: ONLINE } };
  await page.addInitScript(fakeBridge, { auto, webHost: WEBHOST, storedLang: options.storedLang });
  if (options.clock) {
    // A paused fake clock: page time moves only when a test runs it forward,
    // however slow the machine is.
    const start = new Date("2026-12-14T12:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
  }
  await page.goto(env.server.url);
  // The module has run once it has asked for progress events.
  await until(page, () => window.__fake.calls.some((c) => c.kind === "listen"));
  return { page, context, errors };
}

// Polls a page function from here rather than with waitForFunction, which
// relies on the page's timers and frames; those may be faked by the clock.
export async function until(page, fn, arg, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export const fake = {
  calls: (page) => page.evaluate(() => window.__fake.calls.map((c) => ({ ...c }))),
  invoked: (page, cmd) => page.evaluate((c) => window.__fake.invoked(c), cmd),
  waitPending: (page, cmd, n = 1) => until(page, ([c, k]) => window.__fake.pendingCount(c) >= k, [cmd, n]),
  resolve: async (page, cmd, value) => {
    await fake.waitPending(page, cmd);
    await page.evaluate(([c, v]) => window.__fake.resolve(c, v), [cmd, value]);
  },
  // Answers with JSON text, parsed in the page as the real bridge parses it.
  resolveJson: async (page, cmd, json) => {
    await fake.waitPending(page, cmd);
    await page.evaluate(([c, j]) => window.__fake.resolveJson(c, j), [cmd, json]);
  },
  violations: (page) => page.evaluate(() => window.__violations.map((v) => ({ ...v }))),
  reject: async (page, cmd, error) => {
    await fake.waitPending(page, cmd);
    await page.evaluate(([c, e]) => window.__fake.reject(c, e), [cmd, error]);
  },
  setAuto: (page, cmd, answer) =>
    page.evaluate(([c, a]) => {
      if (a === null) delete window.__fake.auto[c];
      else window.__fake.auto[c] = a;
    }, [cmd, answer]),
  emit: (page, payload) => page.evaluate((p) => window.__fake.emit("update-progress", p), payload),
};

// Text of an element, as shown.
export const text = (page, selector) => page.locator(selector).innerText();

// A `check` answer with sensible defaults.
export function status(overrides = {}) {
  return {
    installedVersion: "1.4.2",
    launcherVersion: "0.1.0",
    launcherOutdated: false,
    neededFiles: 0,
    neededBytes: 0,
    remoteVersion: "1.4.2",
    news: [
      { title: "Festival da Colheita", date: "2026-12-10", summary: "Eventos em todas as cidades até domingo.", url: "https://norwen.test/news/1" },
      { title: "Manutenção semanal", date: "2026-12-08", summary: "O servidor reinicia às 05:00.", url: "" },
    ],
    ...overrides,
  };
}

export function tmpDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "norwen-page-"));
}

// Waits until the element's text equals `expected`, then returns; fails with
// what it showed instead.
export async function expectText(page, selector, expected, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  let seen;
  for (;;) {
    seen = await page.locator(selector).evaluate((e) => e.textContent);
    if (seen === expected) return;
    if (Date.now() > end) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`${selector}: expected ${JSON.stringify(expected)}, shows ${JSON.stringify(seen)}`);
}

// The state of the progress area and the main button in one record.
export function ui(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    return {
      text: q("#progress-text").textContent,
      error: q("#progress-text").classList.contains("error"),
      width: q("#bar-fill").style.width,
      indeterminate: q("#bar-fill").classList.contains("indeterminate"),
      detail: q("#progress-detail").textContent,
      button: q("#main-btn").textContent,
      disabled: q("#main-btn").disabled,
      client: q("#client-version").textContent,
      launcher: q("#launcher-version").textContent,
    };
  });
}
