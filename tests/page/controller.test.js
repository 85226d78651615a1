// The page's controller in a real browser against a fake bridge: language,
// texts, the main button's modes, progress, news and server status.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startBrowser, openPage, fake, status, text, until, expectText, ui, ONLINE, WEBHOST,
} from "./harness.js";

const MiB = 1024 * 1024;

// The texts of the elements that the markup labels and no state rewrites.
const LABELS = {
  pt: {
    site: "Site", createAccount: "Criar conta", guide: "Guia", news: "Novidades", loading: "Carregando…",
    world: "Mundo vivo", online: "Online", peak: "Recorde", client: "Cliente", version: "Versão",
    launcher: "Launcher", openFolder: "Abrir pasta do jogo", wait: "Aguarde",
  },
  en: {
    site: "Website", createAccount: "Create account", guide: "Guide", news: "News", loading: "Loading…",
    world: "Living world", online: "Online", peak: "Record", client: "Client", version: "Version",
    launcher: "Launcher", openFolder: "Open game folder", wait: "Please wait",
  },
};

const labels = (page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll("[data-i18n]"))
      .filter((e) => e.id !== "status-text" && e.id !== "progress-text")
      .map((e) => [e.dataset.i18n, e.textContent]));

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env.close();
});

describe("language", () => {
  const cases = [
    { locale: "pt-BR", want: "pt" },
    { locale: "pt-PT", want: "pt" },
    { locale: "en-US", want: "en" },
    { locale: "es-ES", want: "en" },
    { locale: "pt-BR", stored: "en", want: "en" },
    { locale: "en-US", stored: "pt", want: "pt" },
    { locale: "es-ES", stored: "", want: "en" },
    // The page never stores anything else; a foreign value counts as none.
    { locale: "pt-BR", stored: "fr", want: "pt" },
  ];
  for (const c of cases) {
    it(`system ${c.locale}, stored ${JSON.stringify(c.stored)} -> ${c.want}`, async () => {
      const { page, context, errors } = await openPage(env, { locale: c.locale, storedLang: c.stored });
      assert.equal(await page.evaluate(() => document.documentElement.lang), c.want === "pt" ? "pt-BR" : "en");
      assert.equal(await text(page, "#lang"), c.want.toUpperCase());
      for (const [key, shown] of await labels(page)) assert.equal(shown, LABELS[c.want][key], `key ${key}`);
      await expectText(page, "#progress-text", c.want === "pt" ? "Verificando arquivos…" : "Checking files…");
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("the switch changes every text, is stored and survives a reload", async () => {
    const { page, context } = await openPage(env, { locale: "pt-BR" });
    await fake.resolve(page, "check", status({ news: [] }));
    await expectText(page, "#main-btn", "Jogar");
    await expectText(page, "#status-text", "Servidor online");
    assert.equal(await text(page, "#news-list li"), "Nenhuma novidade por enquanto.");

    await page.click("#lang");
    assert.equal(await text(page, "#lang"), "EN");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    assert.equal(await page.evaluate(() => localStorage.getItem("norwen.lang")), "en");
    for (const [key, shown] of await labels(page)) {
      // The main button shows its mode, not the markup's key.
      if (key === "wait") continue;
      assert.equal(shown, LABELS.en[key], `key ${key}`);
    }
    const s = await ui(page);
    assert.equal(s.button, "Play");
    assert.equal(s.text, "All set. Have fun!");
    assert.equal(s.disabled, false);
    await expectText(page, "#status-text", "Server online");
    assert.equal(await text(page, "#news-list li"), "No news yet.");

    await page.reload();
    await until(page, () => window.__fake.calls.some((c) => c.kind === "listen"));
    assert.equal(await text(page, "#lang"), "EN");
    await page.click("#lang");
    assert.equal(await text(page, "#lang"), "PT");
    assert.equal(await page.evaluate(() => localStorage.getItem("norwen.lang")), "pt");
    await context.close();
  });

  it("fifteen elements carry a key", async () => {
    const { page, context } = await openPage(env);
    assert.equal(await page.locator("[data-i18n]").count(), 15);
    await context.close();
  });
});

describe("byte formatting", () => {
  const table = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1048575, "1024 KB"],
    [5 * MiB, "5.0 MB"],
    [1.25 * MiB, "1.3 MB"],
    [3 * 1024 * MiB, "3.00 GB"],
    [1024 * MiB - 1, "1024.0 MB"],
  ];

  it("download progress formats both byte counts", async () => {
    const { page, context } = await openPage(env);
    for (const [bytes, shown] of table) {
      await fake.emit(page, { phase: "download", filesDone: 1, filesTotal: 2, current: "a", doneBytes: bytes, totalBytes: bytes });
      await expectText(page, "#progress-text", `Baixando… ${shown} / ${shown}`);
    }
    await context.close();
  });

  it("the install offer carries the formatted size", async () => {
    const { page, context } = await openPage(env, { locale: "en-US" });
    await fake.resolve(page, "check", status({ installedVersion: "", neededFiles: 7, neededBytes: 3 * 1024 * MiB }));
    await expectText(page, "#progress-text", "Ready to install (3.00 GB).");
    await context.close();
  });
});

describe("error messages", () => {
  const table = [
    ["busy: update in progress", "Já existe uma atualização em andamento."],
    ["not_checked: no successful check yet", "Algo deu errado."],
    ["network", "Não foi possível falar com o servidor de atualização. Verifique sua internet."],
    ["network: error sending request", "Não foi possível falar com o servidor de atualização. Verifique sua internet."],
    ["  disk : No space left on device", "Não foi possível gravar os arquivos. Verifique o espaço em disco."],
    ["bad_manifest: files[3].path: not relative", "A lista de arquivos do servidor está inválida. Tente mais tarde."],
    ["bad_manifest: manifest expired at 2027-01-09T12:00:00Z", "A lista de arquivos do servidor está inválida. Tente mais tarde."],
    ["corrupt: data/a.bin failed verification", "Um arquivo chegou corrompido. Tente de novo."],
    ["in_use: data/a.bin", "Feche o jogo antes de atualizar."],
    ["launch: /games/norwen/client: No such file", "Não foi possível abrir o jogo."],
    ["launcher_outdated: needs 0.2.0", "Atualize o launcher para continuar."],
    ["needs_update: 3 files", "Atualize o jogo antes de jogar."],
    ["something broke", "Algo deu errado."],
    ["constructor: prototype names are not codes", "Algo deu errado."],
    ["", "Algo deu errado."],
  ];

  it("every rejected check shows its message, the whole text as detail, and retry", async () => {
    const { page, context } = await openPage(env);
    let checks = 1;
    for (const [rejection, message] of table) {
      await fake.reject(page, "check", rejection);
      await expectText(page, "#progress-text", message);
      const s = await ui(page);
      assert.equal(s.detail, rejection);
      assert.equal(s.error, true);
      assert.equal(s.width, "0%");
      assert.equal(s.button, "Tentar de novo");
      assert.equal(s.disabled, false);
      // Retry runs a fresh check, which clears the error first.
      await page.click("#main-btn");
      checks += 1;
      assert.equal(await fake.invoked(page, "check"), checks);
      const w = await ui(page);
      assert.equal(w.error, false);
      assert.equal(w.text, "Verificando arquivos…");
      assert.equal(w.disabled, true);
      assert.equal(w.indeterminate, true);
    }
    await context.close();
  });

  it("English messages come from the English table", async () => {
    const { page, context } = await openPage(env, { locale: "en-US" });
    await fake.reject(page, "check", "busy: update in progress");
    await expectText(page, "#progress-text", "An update is already running.");
    assert.equal(await text(page, "#main-btn"), "Try again");
    await context.close();
  });
});

describe("rendering the state", () => {
  it("an outdated launcher offers the download page instead of updating", async () => {
    const { page, context } = await openPage(env);
    await fake.resolve(page, "check", status({ launcherOutdated: true, neededFiles: 3, neededBytes: 10 }));
    const outdated =
      `Esta versão do launcher está desatualizada. Atualize-o pela Microsoft Store ou baixe de novo em ${WEBHOST}.`;
    await expectText(page, "#progress-text", outdated);
    let s = await ui(page);
    assert.equal(s.error, true);
    assert.equal(s.detail, "");
    assert.equal(s.width, "0%");
    assert.equal(s.button, "Atualizar");
    assert.equal(s.disabled, false);
    assert.equal(await page.locator("#progress-text").evaluate((e) => getComputedStyle(e).color), "rgb(224, 128, 110)");

    await page.click("#main-btn");
    await page.click("#main-btn");
    const opened = (await fake.calls(page)).filter((c) => c.kind === "openUrl");
    assert.deepEqual(opened, [
      { kind: "openUrl", arg: `https://${WEBHOST}/baixar`, ok: true },
      { kind: "openUrl", arg: `https://${WEBHOST}/baixar`, ok: true },
    ]);
    assert.equal(await fake.invoked(page, "update"), 0);
    s = await ui(page);
    assert.equal(s.button, "Atualizar");
    assert.equal(s.text, outdated);

    await page.click("#lang");
    await expectText(page, "#progress-text",
      `This launcher version is out of date. Update it from the Microsoft Store or download it again at ${WEBHOST}.`);
    await context.close();
  });

  const branches = [
    {
      name: "nothing installed, files needed -> install",
      answer: { installedVersion: "", neededFiles: 12, neededBytes: 1536, remoteVersion: "2.0.0" },
      want: { text: "Pronto para instalar (2 KB).", button: "Instalar", client: "não instalado", detail: "2.0.0", width: "0%" },
    },
    {
      name: "installed version missing, files needed -> install",
      answer: { installedVersion: undefined, neededFiles: 1, neededBytes: 5 * MiB, remoteVersion: "2.0.0" },
      want: { text: "Pronto para instalar (5.0 MB).", button: "Instalar", client: "não instalado", detail: "2.0.0", width: "0%" },
    },
    {
      name: "a version installed, files needed -> update",
      answer: { installedVersion: "1.4.1", neededFiles: 4, neededBytes: 1048575, remoteVersion: "1.4.2" },
      want: { text: "Atualização disponível (1024 KB).", button: "Atualizar", client: "1.4.1", detail: "1.4.2", width: "0%" },
    },
    {
      name: "nothing needed -> play",
      answer: { installedVersion: "1.4.2", neededFiles: 0, neededBytes: 0, remoteVersion: "1.4.2" },
      want: { text: "Tudo pronto. Bom jogo!", button: "Jogar", client: "1.4.2", detail: "1.4.2", width: "100%" },
    },
  ];
  for (const b of branches) {
    it(b.name, async () => {
      const { page, context } = await openPage(env);
      await fake.resolve(page, "check", status(b.answer));
      await expectText(page, "#progress-text", b.want.text);
      const s = await ui(page);
      assert.equal(s.button, b.want.button);
      assert.equal(s.disabled, false);
      assert.equal(s.error, false);
      assert.equal(s.indeterminate, false);
      assert.equal(s.client, b.want.client);
      assert.equal(s.launcher, "0.1.0");
      assert.equal(s.detail, b.want.detail);
      assert.equal(s.width, b.want.width);
      await context.close();
    });
  }
});

describe("download size", () => {
  // What the update fetches (a patch of a large file, compressed objects)
  // is the size shown; without it, or when it is no number, the files' sizes.
  const cases = [
    {
      name: "a patch smaller than its file",
      answer: { installedVersion: "1.4.1", neededFiles: 1, neededBytes: 48 * MiB, downloadBytes: 1.2 * MiB },
      pt: "Atualização disponível (1.2 MB).", en: "Update available (1.2 MB).",
    },
    {
      name: "a patch of half a MiB for an update of 48.3 MB",
      answer: { installedVersion: "1.4.1", neededFiles: 3, neededBytes: 50_646_220, downloadBytes: 512 * 1024 },
      pt: "Atualização disponível (512 KB).", en: "Update available (512 KB).",
    },
    {
      name: "compressed objects of a fresh install",
      answer: { installedVersion: "", neededFiles: 30, neededBytes: 3 * 1024 * MiB, downloadBytes: 700 * MiB },
      pt: "Pronto para instalar (700.0 MB).", en: "Ready to install (700.0 MB).",
    },
    {
      name: "equal to the files' sizes",
      answer: { installedVersion: "1.4.1", neededFiles: 2, neededBytes: 5 * MiB, downloadBytes: 5 * MiB },
      pt: "Atualização disponível (5.0 MB).", en: "Update available (5.0 MB).",
    },
    {
      name: "absent, from an older backend",
      answer: { installedVersion: "", neededFiles: 2, neededBytes: 1536 },
      pt: "Pronto para instalar (2 KB).", en: "Ready to install (2 KB).",
    },
    {
      name: "not a number",
      answer: { installedVersion: "1.4.1", neededFiles: 2, neededBytes: 3 * MiB, downloadBytes: "1" },
      pt: "Atualização disponível (3.0 MB).", en: "Update available (3.0 MB).",
    },
    {
      name: "nothing to fetch although files are needed",
      answer: { installedVersion: "1.4.1", neededFiles: 1, neededBytes: 2 * MiB, downloadBytes: 0 },
      pt: "Atualização disponível (0 B).", en: "Update available (0 B).",
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { page, context } = await openPage(env);
      await fake.resolve(page, "check", status(c.answer));
      await expectText(page, "#progress-text", c.pt);
      await page.click("#lang");
      await expectText(page, "#progress-text", c.en);
      await context.close();
    });
  }
});

describe("hostile check answers", () => {
  it("values that are not texts or numbers show as nothing and throw nothing", async () => {
    const { page, context, errors } = await openPage(env);
    const evil = '{"toString":1}';
    await fake.resolveJson(page, "check", `{"installedVersion":${evil},"launcherVersion":${evil},` +
      `"launcherOutdated":false,"neededFiles":${evil},"neededBytes":${evil},"remoteVersion":${evil},` +
      `"news":[{"title":${evil},"date":["2026"],"summary":"Resumo","url":${evil}}],` +
      '"__proto__":{"launcherOutdated":true}}');
    await expectText(page, "#progress-text", "Tudo pronto. Bom jogo!");
    const s = await ui(page);
    assert.equal(s.client, "não instalado");
    assert.equal(s.launcher, "");
    assert.equal(s.detail, "");
    assert.equal(s.button, "Jogar");
    const items = await page.$$eval(".news-item", (l) => l.map((b) => b.textContent));
    assert.deepEqual(items, ["Resumo"]);
    await page.click(".news-item");
    assert.deepEqual((await fake.calls(page)).filter((c) => c.kind === "openUrl"), []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("check, update and play", () => {
  it("a failed first check keeps the loading placeholder; retry then succeeds", async () => {
    const { page, context } = await openPage(env);
    await fake.reject(page, "check", "network: error sending request");
    await expectText(page, "#main-btn", "Tentar de novo");
    assert.deepEqual(
      await page.$$eval("#news-list li", (l) => l.map((e) => [e.className, e.textContent])),
      [["muted", "Carregando…"]]);
    assert.equal(await text(page, "#client-version"), "–");

    await page.click("#main-btn");
    await fake.resolve(page, "check", status());
    await expectText(page, "#main-btn", "Jogar");
    assert.equal(await page.locator("#news-list .news-item").count(), 2);
    assert.equal((await ui(page)).error, false);

    // A later failure keeps the news of the last good check.
    await page.click("#main-btn");
    await fake.reject(page, "play", "launch: client: Permission denied");
    await expectText(page, "#progress-text", "Não foi possível abrir o jogo.");
    await page.click("#main-btn");
    await fake.reject(page, "check", "network: error sending request");
    await expectText(page, "#main-btn", "Tentar de novo");
    assert.equal(await page.locator("#news-list .news-item").count(), 2);
    await context.close();
  });

  it("install: progress events drive the bar, then a new check turns the button to play", async () => {
    const { page, context } = await openPage(env);
    await fake.resolve(page, "check", status({ installedVersion: "", neededFiles: 10, neededBytes: 2 * MiB }));
    await expectText(page, "#main-btn", "Instalar");
    await page.click("#main-btn");
    let s = await ui(page);
    assert.deepEqual([s.button, s.disabled, s.text, s.width], ["Aguarde", true, "Baixando…", "0%"]);
    assert.equal(await fake.invoked(page, "update"), 1);

    await fake.emit(page, { phase: "verify", filesDone: 0, filesTotal: 0, current: "" });
    s = await ui(page);
    assert.equal(s.text, "Verificando arquivos…");
    assert.equal(s.indeterminate, true);
    assert.equal(s.width, "");

    await fake.emit(page, { phase: "verify", filesDone: 3, filesTotal: 4, current: "data/maps/world.dat" });
    s = await ui(page);
    assert.deepEqual([s.indeterminate, s.width, s.detail], [false, "75%", "data/maps/world.dat"]);

    await fake.emit(page, { phase: "download", filesDone: 3, filesTotal: 10, current: "data/sounds/wind.ogg", doneBytes: 512 * 1024, totalBytes: 2 * MiB });
    s = await ui(page);
    assert.equal(s.text, "Baixando… 512 KB / 2.0 MB");
    assert.equal(s.width, "25%");
    assert.equal(s.detail, "3 de 10 arquivos · data/sounds/wind.ogg");
    assert.equal(s.error, false);

    await fake.emit(page, { phase: "download", filesDone: 0, filesTotal: 0, current: "", doneBytes: 0, totalBytes: 0 });
    s = await ui(page);
    assert.equal(s.text, "Baixando… 0 B / 0 B");
    assert.equal(s.width, "100%");
    assert.equal(s.indeterminate, false);
    assert.equal(s.detail, "0 de 0 arquivos · ");

    await fake.resolve(page, "update", null);
    await fake.waitPending(page, "check");
    assert.equal(await fake.invoked(page, "check"), 2);
    await fake.resolve(page, "check", status());
    await expectText(page, "#main-btn", "Jogar");
    assert.equal(await text(page, "#client-version"), "1.4.2");
    await context.close();
  });

  it("a rejected update shows the error and retry checks again", async () => {
    const { page, context } = await openPage(env, { locale: "en-US" });
    await fake.resolve(page, "check", status({ installedVersion: "1.0.0", neededFiles: 2, neededBytes: 100 }));
    await expectText(page, "#main-btn", "Update");
    await page.click("#main-btn");
    await fake.reject(page, "update", "corrupt: data/a.bin failed verification");
    await expectText(page, "#progress-text", "A file arrived corrupted. Please try again.");
    assert.equal((await ui(page)).detail, "corrupt: data/a.bin failed verification");
    await page.click("#main-btn");
    assert.equal(await fake.invoked(page, "check"), 2);
    assert.equal(await fake.invoked(page, "update"), 1);
    await context.close();
  });

  it("a language switch during an update renders the last check again; a second update is refused busy", async () => {
    const { page, context } = await openPage(env);
    await fake.resolve(page, "check", status({ installedVersion: "", neededFiles: 3, neededBytes: 3 * MiB }));
    await page.click("#main-btn");
    await fake.emit(page, { phase: "download", filesDone: 1, filesTotal: 3, current: "x", doneBytes: MiB, totalBytes: 3 * MiB });
    assert.equal((await ui(page)).disabled, true);

    await page.click("#lang");
    let s = await ui(page);
    assert.equal(s.text, "Ready to install (3.0 MB).");
    assert.equal(s.button, "Install");
    assert.equal(s.disabled, false);

    await page.click("#main-btn");
    assert.equal(await fake.invoked(page, "update"), 2);
    // The backend refuses the second one while the first runs.
    await until(page, () => window.__fake.pendingCount("update") === 2);
    await page.evaluate(() => window.__fake.rejectNewest("update", "busy: update in progress"));
    await expectText(page, "#progress-text", "An update is already running.");
    s = await ui(page);
    assert.equal(s.button, "Try again");
    assert.equal(s.detail, "busy: update in progress");

    // The first update finishes; its check renders the new state.
    await fake.resolve(page, "update", null);
    await fake.resolve(page, "check", status());
    await expectText(page, "#main-btn", "Play");
    assert.equal((await ui(page)).error, false);
    await context.close();
  });

  it("play shows the launch, then the ready state again 3 s after success", async () => {
    const { page, context } = await openPage(env, { clock: true });
    await fake.resolve(page, "check", status());
    await expectText(page, "#main-btn", "Jogar");
    await page.click("#main-btn");
    let s = await ui(page);
    assert.deepEqual([s.text, s.width, s.button, s.disabled], ["Abrindo o Norwen…", "100%", "Aguarde", true]);
    await fake.resolve(page, "play", null);
    await page.clock.runFor(2900);
    s = await ui(page);
    assert.deepEqual([s.text, s.disabled], ["Abrindo o Norwen…", true]);
    await page.clock.runFor(200);
    s = await ui(page);
    assert.deepEqual([s.text, s.button, s.disabled], ["Tudo pronto. Bom jogo!", "Jogar", false]);
    assert.equal(await fake.invoked(page, "play"), 1);
    await context.close();
  });
});

describe("news", () => {
  const hostile = {
    title: '<img src=x onerror="window.__pwned=1"><b>Título</b>',
    date: "<i>2026-12-01</i>",
    summary: "<script>window.__pwned=2</script>Resumo & mais",
    url: "",
  };

  it("shows items in order, as plain text, never as markup", async () => {
    const { page, context, errors } = await openPage(env);
    await fake.resolve(page, "check", status({
      news: [hostile, { title: "Segunda", date: "2026-11-30", summary: "B", url: `https://${WEBHOST}/n/2` }],
    }));
    await until(page, () => document.querySelectorAll(".news-item").length === 2);
    const items = await page.$$eval(".news-item", (l) => l.map((b) => [
      b.querySelector(".news-title").textContent,
      b.querySelector(".news-date").textContent,
      b.querySelector(".news-summary").textContent,
    ]));
    assert.deepEqual(items, [[hostile.title, hostile.date, hostile.summary], ["Segunda", "2026-11-30", "B"]]);
    assert.equal(await page.locator("#news-list img, #news-list b, #news-list i, #news-list script").count(), 0);
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("an item without url does nothing; another host is refused by the bridge; the site opens", async () => {
    const { page, context, errors } = await openPage(env);
    await fake.resolve(page, "check", status({
      news: [
        { title: "Sem link", date: "d", summary: "s" },
        { title: "Fora", date: "d", summary: "s", url: "https://evil.example/phish" },
        { title: "Site", date: "d", summary: "s", url: `https://www.${WEBHOST}/noticias/7` },
        { title: "Vazio", date: "d", summary: "s", url: "" },
      ],
    }));
    await until(page, () => document.querySelectorAll(".news-item").length === 4);
    const before = await ui(page);
    const items = page.locator(".news-item");
    await items.nth(0).click();
    await items.nth(3).click();
    assert.deepEqual((await fake.calls(page)).filter((c) => c.kind === "openUrl"), []);
    await items.nth(1).click();
    await items.nth(2).click();
    assert.deepEqual((await fake.calls(page)).filter((c) => c.kind === "openUrl"), [
      { kind: "openUrl", arg: "https://evil.example/phish", ok: false },
      { kind: "openUrl", arg: `https://www.${WEBHOST}/noticias/7`, ok: true },
    ]);
    await page.waitForTimeout(50);
    assert.deepEqual(await ui(page), before);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("an empty or missing list shows the placeholder", async () => {
    for (const news of [[], undefined]) {
      const { page, context } = await openPage(env, { locale: "en-US" });
      await fake.resolve(page, "check", status({ news }));
      await expectText(page, "#news-list", "No news yet.");
      assert.equal(await page.locator("#news-list li.muted").count(), 1);
      await context.close();
    }
  });
});

describe("server status", () => {
  const show = (page) => page.evaluate(() => ({
    dot: document.querySelector("#status-dot").className,
    text: document.querySelector("#status-text").textContent,
    online: document.querySelector("#stat-online").textContent,
    peak: document.querySelector("#stat-peak").textContent,
  }));

  const table = [
    { answer: { ok: true, value: ONLINE }, want: { dot: "dot on", text: "Servidor online", online: "128", peak: "342" } },
    { answer: { ok: true, value: {} }, want: { dot: "dot off", text: "Servidor offline", online: "–", peak: "–" } },
    { answer: { ok: true, value: { online: false, players: 9, peak: 0 } }, want: { dot: "dot off", text: "Servidor offline", online: "–", peak: "0" } },
    { answer: { ok: true, value: { online: true, players: 0, peak: null } }, want: { dot: "dot on", text: "Servidor online", online: "0", peak: "–" } },
    { answer: { ok: true, value: { online: 1, players: "<b>5</b>", peak: "<i>9</i>" } }, want: { dot: "dot on", text: "Servidor online", online: "<b>5</b>", peak: "<i>9</i>" } },
    { answer: { ok: true, value: null }, want: { dot: "dot off", text: "Servidor offline", online: "–", peak: "–" } },
  ];
  for (const c of table) {
    it(`answer ${JSON.stringify(c.answer.value)}`, async () => {
      const { page, context, errors } = await openPage(env, { auto: { server_status: c.answer } });
      await until(page, (w) => document.querySelector("#status-text").textContent === w, c.want.text);
      assert.deepEqual(await show(page), c.want);
      assert.equal(await page.locator(".stats b, .stats i").count(), 0);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  // The document is the game server's, passed through unchanged and parsed
  // in the page from JSON text: only its own numbers and texts are shown.
  const hostile = [
    {
      name: "a __proto__ member claiming online",
      json: '{"__proto__":{"online":true,"players":5,"peak":6}}',
      want: { dot: "dot off", text: "Servidor offline", online: "–", peak: "–" },
    },
    {
      name: "members inherited, not its own",
      json: '{"peak":7}',
      prototype: { online: true, players: 5, peak: 9 },
      want: { dot: "dot off", text: "Servidor offline", online: "–", peak: "7" },
    },
    {
      name: "values whose conversion to text throws",
      json: '{"online":{"toString":1},"players":{"toString":1},"peak":{"toString":1,"valueOf":1}}',
      want: { dot: "dot on", text: "Servidor online", online: "–", peak: "–" },
    },
    {
      name: "values that are neither numbers nor texts",
      json: '{"online":true,"players":[12],"peak":true}',
      want: { dot: "dot on", text: "Servidor online", online: "–", peak: "–" },
    },
    {
      name: "a number past a double's range",
      json: `{"online":true,"players":1${"0".repeat(400)},"peak":12.5}`,
      want: { dot: "dot on", text: "Servidor online", online: "–", peak: "12.5" },
    },
    {
      name: "an array holding an online record",
      json: '[{"online":true,"players":3}]',
      want: { dot: "dot off", text: "Servidor offline", online: "–", peak: "–" },
    },
  ];
  for (const c of hostile) {
    it(`shows only its own numbers and texts: ${c.name}`, async () => {
      const answer = { ok: true, json: c.json, prototype: c.prototype };
      const { page, context, errors } = await openPage(env, { auto: { server_status: answer } });
      await until(page, (w) => document.querySelector("#status-text").textContent === w, c.want.text);
      // A later refresh renders the same way: nothing was left half-done.
      await fake.resolve(page, "check", status());
      await until(page, () => window.__fake.invoked("server_status") >= 2);
      await expectText(page, "#main-btn", "Jogar");
      assert.deepEqual(await show(page), c.want);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("a rejection turns the dot neutral and keeps the figures", async () => {
    const { page, context } = await openPage(env);
    await until(page, () => document.querySelector("#status-text").textContent === "Servidor online");
    await fake.setAuto(page, "server_status", { ok: false, error: "network: error sending request" });
    await page.click("#lang");
    await until(page, () => document.querySelector("#status-text").textContent === "Status unavailable");
    assert.deepEqual(await show(page), { dot: "dot", text: "Status unavailable", online: "128", peak: "342" });
    await context.close();
  });

  it("is asked at start and every 30 seconds", async () => {
    const { page, context } = await openPage(env, { clock: true });
    await until(page, () => window.__fake.invoked("server_status") >= 1);
    await fake.resolve(page, "check", status());
    await until(page, () => window.__fake.invoked("server_status") === 2);
    await page.clock.runFor(29000);
    assert.equal(await fake.invoked(page, "server_status"), 2);
    await page.clock.runFor(1000);
    assert.equal(await fake.invoked(page, "server_status"), 3);
    await page.clock.runFor(60000);
    assert.equal(await fake.invoked(page, "server_status"), 5);
    await context.close();
  });
});

describe("controls", () => {
  it("window buttons, website links, folder link and the context menu", async () => {
    const { page, context, errors } = await openPage(env, {
      auto: { server_status: { ok: true, value: ONLINE }, open_install_dir: { ok: false, error: "disk: cannot create" } },
    });
    await fake.resolve(page, "check", status());
    await expectText(page, "#main-btn", "Jogar");
    const before = await ui(page);
    await page.click("#win-min");
    await page.click("#win-close");
    for (const b of await page.locator("button.link[data-href]").all()) await b.click();
    await page.click("#open-dir");
    const calls = (await fake.calls(page)).filter((c) => c.kind !== "invoke" || c.arg === "open_install_dir");
    assert.deepEqual(calls, [
      { kind: "listen", arg: "update-progress" },
      { kind: "window", arg: "minimize" },
      { kind: "window", arg: "close" },
      { kind: "openUrl", arg: `https://${WEBHOST}/`, ok: true },
      { kind: "openUrl", arg: `https://${WEBHOST}/?subtopic=createaccount`, ok: true },
      { kind: "openUrl", arg: `https://${WEBHOST}/guia`, ok: true },
      { kind: "invoke", arg: "open_install_dir" },
    ]);
    await page.waitForTimeout(50);
    assert.deepEqual(await ui(page), before);
    const prevented = await page.evaluate(() => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.querySelector(".news-title").dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("listens for progress before the first call, then asks status and check", async () => {
    const { page, context } = await openPage(env);
    await until(page, () => window.__fake.invoked("check") === 1);
    const order = (await fake.calls(page)).map((c) => `${c.kind}:${c.arg}`);
    assert.deepEqual(order.slice(0, 3), ["listen:update-progress", "invoke:server_status", "invoke:check"]);
    // While waiting the button is disabled and a click does nothing.
    await page.locator("#main-btn").click({ force: true });
    assert.equal(await fake.invoked(page, "check"), 1);
    assert.equal(await fake.invoked(page, "update"), 0);
    await context.close();
  });
});
