// The page's layout at the window's fixed size, its markup, and the content
// security policy it runs under.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startBrowser, openPage, fake, status, until, expectText, ARTIFACTS } from "./harness.js";
import { PAGE_DIR } from "./server.js";

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env.close();
});

const box = (page, selector) =>
  page.locator(selector).evaluate((e) => {
    const r = e.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height };
  });

function manyNews(n) {
  return Array.from({ length: n }, (_, i) => ({
    title: `Notícia ${i + 1}: um título comprido o bastante para ocupar a linha inteira do painel`,
    date: "2026-12-01",
    summary: "Um resumo de duas linhas para encher o painel de novidades e obrigar a lista a rolar dentro dele.",
    url: "",
  }));
}

describe("layout at 1040 x 640", () => {
  it("grid rows are 64, 482 and 92 px, even with a long news list, and the page never scrolls", async () => {
    const { page, context } = await openPage(env);
    await fake.resolve(page, "check", status({ news: manyNews(30) }));
    await until(page, () => document.querySelectorAll(".news-item").length === 30);

    assert.equal(await page.locator(".app").evaluate((e) => getComputedStyle(e).gridTemplateRows), "64px 482px 92px");
    assert.deepEqual(await box(page, ".app"), { x: 0, y: 0, w: 1040, h: 640 });
    assert.equal((await box(page, "header.titlebar")).h, 64);
    assert.equal((await box(page, "main.content")).h, 482);
    assert.equal((await box(page, "footer.bottombar")).h, 92);
    assert.equal((await box(page, "footer.bottombar")).y + 92, 639);
    assert.equal((await box(page, "aside.side")).w, 280);

    const list = await page.locator("#news-list").evaluate((e) => ({
      scroll: e.scrollHeight, client: e.clientHeight, overflow: getComputedStyle(e).overflowY,
    }));
    assert.equal(list.overflow, "auto");
    assert.ok(list.scroll > list.client * 3, `list ${list.scroll} within ${list.client}`);
    // The panel stays inside its row.
    const news = await box(page, "section.news");
    assert.ok(news.y + news.h <= 64 + 482, `news panel ends at ${news.y + news.h}`);

    // The list scrolls inside its panel ...
    await page.mouse.move(300, 300);
    await page.mouse.wheel(0, 600);
    await until(page, () => document.querySelector("#news-list").scrollTop > 0);
    // ... and the page itself never does.
    await page.mouse.move(900, 500);
    await page.mouse.wheel(0, 600);
    await page.keyboard.press("End");
    await page.waitForTimeout(100);
    const doc = await page.evaluate(() => {
      window.scrollTo(0, 500);
      return {
        scrollY: window.scrollY,
        height: document.documentElement.scrollHeight,
        bodyTop: document.body.scrollTop,
        overflow: getComputedStyle(document.body).overflow,
      };
    });
    assert.deepEqual(doc, { scrollY: 0, height: 640, bodyTop: 0, overflow: "hidden" });
    assert.equal((await box(page, "header.titlebar")).y, 1);
    await page.screenshot({ path: path.join(ARTIFACTS, "page-pt-long-news.png"), animations: "disabled" });
    await context.close();
  });

  it("long versions and details are cut with an ellipsis and widen nothing", async () => {
    const measure = async (answer) => {
      const { page, context } = await openPage(env);
      await fake.resolve(page, "check", status(answer));
      await expectText(page, "#main-btn", "Jogar");
      const m = {
        button: await box(page, "#main-btn"),
        detail: await box(page, "#progress-detail"),
        side: await box(page, "aside.side"),
        panel: await box(page, "section.about"),
        version: await box(page, "#client-version"),
        bar: await box(page, "footer.bottombar"),
        cut: {},
      };
      for (const id of ["#client-version", "#launcher-version", "#progress-detail"]) {
        m.cut[id] = await page.locator(id).evaluate((e) => ({
          text: e.textContent, overflows: e.scrollWidth > e.clientWidth,
          overflow: getComputedStyle(e).textOverflow, space: getComputedStyle(e).whiteSpace,
        }));
      }
      await context.close();
      return m;
    };
    const long = "1.4.2-build.20261214+" + "abcdef0123456789".repeat(12);
    const short = await measure({});
    const cut = await measure({ installedVersion: long, launcherVersion: long, remoteVersion: long });
    for (const [id, m] of Object.entries(cut.cut)) {
      assert.deepEqual(m, { text: long, overflows: true, overflow: "ellipsis", space: "nowrap" }, id);
      assert.equal(short.cut[id].overflows, false, id);
    }
    for (const k of ["button", "detail", "side", "panel", "bar"]) assert.deepEqual(cut[k], short[k], k);
    assert.equal(cut.side.w, 280);
    assert.ok(cut.version.x + cut.version.w <= cut.panel.x + cut.panel.w, "version stays inside its panel");
  });

  it("a 3,000-digit status figure is cut with an ellipsis; both stat cells keep their columns", async () => {
    const digits = "9".repeat(3000);
    const measure = async (value, shot) => {
      const { page, context } = await openPage(env, { auto: { server_status: { ok: true, value } } });
      await expectText(page, "#status-text", "Servidor online");
      const m = {
        cells: await page.$$eval(".stats > div", (l) => l.map((e) => {
          const r = e.getBoundingClientRect();
          return { x: r.x, y: r.y, w: r.width, h: r.height };
        })),
        panel: await box(page, "section.status"),
        side: await box(page, "aside.side"),
        page: await page.evaluate(() => document.documentElement.scrollWidth),
        figures: {},
      };
      for (const id of ["#stat-online", "#stat-peak"]) {
        m.figures[id] = await page.locator(id).evaluate((e) => ({
          length: e.textContent.length, overflows: e.scrollWidth > e.clientWidth,
          overflow: getComputedStyle(e).textOverflow, space: getComputedStyle(e).whiteSpace,
        }));
      }
      if (shot) await page.screenshot({ path: path.join(ARTIFACTS, shot), animations: "disabled" });
      await context.close();
      return m;
    };
    const short = await measure({ online: true, players: 128, peak: 342 });
    assert.equal(short.cells.length, 2);
    const cases = [
      { name: "players", value: { online: true, players: digits, peak: 342 }, long: ["#stat-online"] },
      { name: "peak", value: { online: true, players: 128, peak: digits }, long: ["#stat-peak"] },
      { name: "both", value: { online: true, players: digits, peak: digits }, long: ["#stat-online", "#stat-peak"],
        shot: "page-pt-long-figures.png" },
    ];
    for (const c of cases) {
      const m = await measure(c.value, c.shot);
      assert.deepEqual(m.cells, short.cells, `${c.name}: the cells moved`);
      assert.deepEqual(m.panel, short.panel, c.name);
      assert.deepEqual(m.side, short.side, c.name);
      assert.equal(m.page, 1040, c.name);
      for (const cell of m.cells) {
        assert.ok(cell.x >= m.panel.x && cell.x + cell.w <= m.panel.x + m.panel.w, `${c.name}: cell outside its panel`);
      }
      for (const id of c.long) {
        assert.deepEqual(m.figures[id], { length: 3000, overflows: true, overflow: "ellipsis", space: "nowrap" },
          `${c.name} ${id}`);
      }
    }
  });

  it("the long outdated text fits the bottom bar", async () => {
    const { page, context } = await openPage(env);
    await fake.resolve(page, "check", status({ launcherOutdated: true }));
    await until(page, () => document.querySelector("#progress-text").classList.contains("error"));
    const bar = await box(page, "footer.bottombar");
    const area = await box(page, ".progress-area");
    assert.ok(area.y >= bar.y && area.y + area.h <= bar.y + bar.h, `progress area ${JSON.stringify(area)} in ${JSON.stringify(bar)}`);
    await context.close();
  });

  it("the main button looks disabled while waiting and gold when enabled", async () => {
    const { page, context } = await openPage(env);
    const look = () => page.locator("#main-btn").evaluate((e) => {
      const s = getComputedStyle(e);
      return { filter: s.filter, shadow: s.boxShadow, cursor: s.cursor };
    });
    const gradient = () => page.locator("#main-btn").evaluate((e) => getComputedStyle(e).backgroundImage);
    const calm = "linear-gradient(rgb(234, 205, 135), rgb(207, 173, 96) 55%, rgb(201, 162, 74))";
    const lit = "linear-gradient(rgb(244, 221, 162), rgb(220, 189, 117) 55%, rgb(230, 196, 106))";
    await page.hover("#main-btn", { force: true });
    assert.equal(await gradient(), calm);
    const waiting = await look();
    assert.equal(waiting.filter, "grayscale(0.7) brightness(0.6)");
    assert.equal(waiting.shadow, "none");
    assert.equal(waiting.cursor, "default");
    await fake.resolve(page, "check", status());
    await expectText(page, "#main-btn", "Jogar");
    await page.mouse.move(10, 300);
    assert.equal(await gradient(), calm);
    await page.hover("#main-btn");
    assert.equal(await gradient(), lit);
    const enabled = await look();
    assert.equal(enabled.filter, "none");
    assert.equal(enabled.cursor, "pointer");
    assert.match(enabled.shadow, /rgba\(201, 162, 74, 0\.25\) 0px 0px 18px/);
    await context.close();
  });
});

describe("markup", () => {
  const html = fs.readFileSync(path.join(PAGE_DIR, "index.html"), "utf8");

  it("has no inline script and no inline event handler", () => {
    for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
      assert.match(m[1], /\bsrc="main\.js"/);
      assert.match(m[1], /\btype="module"/);
      assert.equal(m[2].trim(), "");
    }
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
    assert.doesNotMatch(html, /javascript:/i);
  });

  it("names the website only through the build's host placeholder", () => {
    const files = ["index.html", "styles.css", "main.js"].map((f) => [f, fs.readFileSync(path.join(PAGE_DIR, f), "utf8")]);
    for (const [name, source] of files) {
      for (const m of source.matchAll(/\bhttps?:\/\/([^"'`\s)]*)/g)) {
        assert.ok(m[1].startsWith("@NORWEN_WEBHOST@") || m[1].startsWith("${HOST}"), `${name}: ${m[0]}`);
      }
    }
    const js = files[2][1];
    assert.match(js, /const HOST = "@NORWEN_WEBHOST@";/);
    const hrefs = [...files[0][1].matchAll(/data-href="([^"]*)"/g)].map((m) => m[1]);
    assert.deepEqual(hrefs, [
      "https://@NORWEN_WEBHOST@/",
      "https://@NORWEN_WEBHOST@/?subtopic=createaccount",
      "https://@NORWEN_WEBHOST@/guia",
    ]);
  });

  it("carries the controller's handles and marks the drag regions", async () => {
    const { page, context } = await openPage(env);
    const ids = ["lang", "win-min", "win-close", "news-list", "status-dot", "status-text", "stat-online", "stat-peak",
      "client-version", "launcher-version", "open-dir", "progress-text", "bar-fill", "progress-detail", "main-btn"];
    for (const id of ids) assert.equal(await page.locator(`#${id}`).count(), 1, id);
    const drag = await page.$$eval("[data-drag-region]", (l) => l.map((e) => `${e.tagName.toLowerCase()}.${e.className}`));
    assert.deepEqual(drag, ["header.titlebar", "img.brand"]);
    const page0 = await page.evaluate(() => ({
      title: document.title,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]').content,
      minLabel: document.querySelector("#win-min").getAttribute("aria-label"),
      closeLabel: document.querySelector("#win-close").getAttribute("aria-label"),
      minText: document.querySelector("#win-min").textContent,
      closeText: document.querySelector("#win-close").textContent,
      langTitle: document.querySelector("#lang").title,
      brand: [document.querySelector("img.brand").getAttribute("src"), document.querySelector("img.brand").alt],
      brandLoaded: document.querySelector("img.brand").naturalWidth,
      // A press on the logo moves the window; it must not start an image drag.
      brandDraggable: document.querySelector("img.brand").draggable,
    }));
    assert.deepEqual(page0, {
      title: "Norwen", charset: "UTF-8", viewport: "width=device-width, initial-scale=1.0",
      minLabel: "Minimizar", closeLabel: "Fechar", minText: "\u2013", closeText: "\u2715",
      langTitle: "Idioma / Language", brand: ["assets/logo.webp", "Norwen"], brandLoaded: 240,
      brandDraggable: false,
    });
    await context.close();
  });

  it("images have their sizes", async () => {
    const { page, context } = await openPage(env);
    const sizes = await page.evaluate(async () => {
      const out = {};
      for (const name of ["logo.webp", "hero.webp", "icon.png"]) {
        const img = new Image();
        img.src = `assets/${name}`;
        await img.decode();
        out[name] = [img.naturalWidth, img.naturalHeight];
      }
      return out;
    });
    // Drawn no larger than shown (the wordmark twice its 40 px for dense
    // screens, the soft backdrop half the size covering the window): a
    // larger bitmap would only cost the web process memory to decode.
    assert.deepEqual(sizes, { "logo.webp": [240, 80], "hero.webp": [568, 320], "icon.png": [256, 256] });
    await context.close();
  });
});

describe("content security policy", () => {
  it("blocks an injected inline script and every request outside the page's origin", async () => {
    const { page, context } = await openPage(env);
    await fake.resolve(page, "check", status());
    await expectText(page, "#main-btn", "Jogar");
    const outside = env.outside.origin;
    const result = await page.evaluate(async (origin) => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
      const s = document.createElement("script");
      s.textContent = "window.__inline = 1";
      document.body.append(s);
      const img = document.createElement("img");
      img.src = `${origin}/image.png`;
      document.body.append(img);
      const ext = document.createElement("script");
      ext.src = `${origin}/script.js`;
      document.body.append(ext);
      const css = document.createElement("link");
      css.rel = "stylesheet";
      css.href = `${origin}/style.css`;
      document.head.append(css);
      let fetched = "no";
      try {
        await fetch(`${origin}/data`);
        fetched = "yes";
      } catch {
        fetched = "blocked";
      }
      const probe = document.createElement("div");
      probe.setAttribute("onclick", "window.__handler = 1");
      document.body.append(probe);
      probe.click();
      await new Promise((r) => setTimeout(r, 300));
      return { inline: window.__inline, handler: window.__handler, fetched, violations: violations.sort() };
    }, outside);
    assert.equal(result.inline, undefined);
    assert.equal(result.handler, undefined);
    assert.equal(result.fetched, "blocked");
    for (const d of ["connect-src", "img-src", "script-src-elem", "style-src-elem"]) {
      assert.ok(result.violations.includes(d), `no ${d} violation in ${result.violations}`);
    }
    await page.waitForTimeout(200);
    assert.deepEqual(env.outside.requests, []);
    // The page itself made no request that the shell would not serve.
    const served = new Set(["/index.html", "/styles.css", "/main.js", "/assets/logo.webp", "/assets/hero.webp", "/assets/icon.png", "/favicon.ico"]);
    for (const r of env.server.requests) assert.ok(served.has(r), `unexpected request ${r}`);
    await context.close();
  });

  it("refuses style elements and attributes, plugins, a base address, form submissions and framing", async () => {
    const { page, context } = await openPage(env);
    await fake.resolve(page, "check", status());
    await expectText(page, "#main-btn", "Jogar");
    const result = await page.evaluate(async () => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
      const settle = () => new Promise((r) => setTimeout(r, 300));

      const sheet = document.createElement("style");
      sheet.textContent = ".app { outline: 7px solid rgb(1, 2, 3); }";
      document.head.append(sheet);
      const attributed = document.createElement("div");
      attributed.setAttribute("style", "position: absolute; width: 77px; height: 1px");
      document.body.append(attributed);
      // What the page itself does: styles through the CSSOM, which no policy governs.
      const scripted = document.createElement("div");
      scripted.style.position = "absolute";
      scripted.style.width = "77px";
      scripted.style.height = "1px";
      document.body.append(scripted);

      const plugin = document.createElement("object");
      plugin.type = "image/png";
      plugin.data = "assets/icon.png";
      document.body.append(plugin);

      const sink = document.createElement("iframe");
      sink.name = "sink";
      document.body.append(sink);
      const form = document.createElement("form");
      form.action = new URL("index.html?sent", location.href).href;
      form.method = "get";
      form.target = "sink";
      document.body.append(form);
      form.submit();

      const framed = document.createElement("iframe");
      framed.src = new URL("index.html?framed", location.href).href;
      document.body.append(framed);

      // Last, so that a base address that did move cannot redirect the rest.
      const baseBefore = document.baseURI;
      const base = document.createElement("base");
      base.href = "http://127.0.0.1:9/elsewhere/";
      document.head.prepend(base);
      await settle();
      let framedTitle;
      try {
        framedTitle = framed.contentDocument ? framed.contentDocument.title : "no document";
      } catch {
        framedTitle = "no access";
      }
      let sinkUrl;
      try {
        sinkUrl = sink.contentDocument ? sink.contentDocument.URL : "no document";
      } catch {
        sinkUrl = "no access";
      }
      return {
        outline: getComputedStyle(document.querySelector(".app")).outlineWidth,
        attributedWidth: attributed.getBoundingClientRect().width,
        scriptedWidth: scripted.getBoundingClientRect().width,
        baseMoved: document.baseURI !== baseBefore,
        framedTitle,
        sinkUrl,
        violations: [...new Set(violations)].sort(),
      };
    });
    assert.notEqual(result.outline, "7px", "a style element applied");
    assert.notEqual(result.attributedWidth, 77, "a style attribute applied");
    assert.equal(result.scriptedWidth, 77, "a style set through the CSSOM did not apply");
    assert.equal(result.baseMoved, false, "a base element moved the page's base address");
    assert.notEqual(result.framedTitle, "Norwen", "the page loaded inside a frame");
    assert.equal(result.sinkUrl, "about:blank", "the form was submitted");
    assert.deepEqual(result.violations, ["base-uri", "form-action", "object-src", "style-src-attr", "style-src-elem"]);
    await context.close();
  });

  it("the page itself breaks none of it through check, install, progress, play and a language switch", async () => {
    const { page, context, errors } = await openPage(env);
    await fake.resolve(page, "check", status({ installedVersion: "", neededFiles: 3, neededBytes: 4096 }));
    await expectText(page, "#main-btn", "Instalar");
    await page.click("#main-btn");
    await fake.emit(page, { phase: "verify", filesDone: 0, filesTotal: 0, current: "" });
    await fake.emit(page, { phase: "download", filesDone: 1, filesTotal: 3, current: "a", doneBytes: 1024, totalBytes: 4096 });
    await expectText(page, "#progress-text", "Baixando… 1 KB / 4 KB");
    // The fill's width is set through the CSSOM; it must take effect.
    await until(page, () => document.querySelector("#bar-fill").getBoundingClientRect().width > 100);
    await fake.resolve(page, "update", null);
    await fake.resolve(page, "check", status());
    await expectText(page, "#main-btn", "Jogar");
    await page.click("#main-btn");
    await fake.resolve(page, "play", null);
    await page.click("#lang");
    await expectText(page, "#progress-text", "All set. Have fun!");
    await page.waitForTimeout(200);
    assert.deepEqual(await fake.violations(page), []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
