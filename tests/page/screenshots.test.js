// One screenshot per language and main state, kept as test artifacts for a
// person to look at. Each state is also checked by its texts, so a shot of
// the wrong state fails here rather than being saved.
import { it, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startBrowser, openPage, fake, status, expectText, ARTIFACTS } from "./harness.js";

const MiB = 1024 * 1024;
let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env.close();
});

const news = [
  { title: "Festival da Colheita", date: "10/12/2026", summary: "Eventos em todas as cidades até domingo, com recompensas dobradas.", url: "https://norwen.test/n/1" },
  { title: "Nova região: Pântanos de Vel", date: "02/12/2026", summary: "Explore a nova região ao sul de Arven e enfrente a Rainha do Lodo.", url: "https://norwen.test/n/2" },
  { title: "Manutenção semanal", date: "28/11/2026", summary: "O servidor reinicia às 05:00 de quarta-feira.", url: "" },
];

const STATES = {
  checking: {
    async enter() {},
    want: { pt: "Verificando arquivos…", en: "Checking files…" },
  },
  install: {
    async enter(page) {
      await fake.resolve(page, "check", status({ installedVersion: "", neededFiles: 1834, neededBytes: 3.4 * 1024 * MiB, remoteVersion: "1.4.2", news }));
    },
    want: { pt: "Pronto para instalar (3.40 GB).", en: "Ready to install (3.40 GB)." },
  },
  downloading: {
    async enter(page) {
      await fake.resolve(page, "check", status({ installedVersion: "", neededFiles: 1834, neededBytes: 3.4 * 1024 * MiB, news }));
      await expectText(page, "#main-btn", await page.evaluate(() => (document.documentElement.lang === "en" ? "Install" : "Instalar")));
      await page.click("#main-btn");
      await fake.emit(page, {
        phase: "download", filesDone: 712, filesTotal: 1834, current: "data/world/regions/arven.map",
        doneBytes: 1.42 * 1024 * MiB, totalBytes: 3.4 * 1024 * MiB,
      });
    },
    want: { pt: "Baixando… 1.42 GB / 3.40 GB", en: "Downloading… 1.42 GB / 3.40 GB" },
  },
  play: {
    async enter(page) {
      await fake.resolve(page, "check", status({ news }));
    },
    want: { pt: "Tudo pronto. Bom jogo!", en: "All set. Have fun!" },
  },
  error: {
    async enter(page) {
      await fake.reject(page, "check", "network: error sending request");
    },
    want: {
      pt: "Não foi possível falar com o servidor de atualização. Verifique sua internet.",
      en: "Could not reach the update server. Check your connection.",
    },
  },
};

for (const lang of ["pt", "en"]) {
  for (const [name, state] of Object.entries(STATES)) {
    it(`${lang} ${name}`, async () => {
      const { page, context, errors } = await openPage(env, { storedLang: lang });
      await state.enter(page);
      await expectText(page, "#progress-text", state.want[lang]);
      await expectText(page, "#status-text", lang === "pt" ? "Servidor online" : "Server online");
      const file = path.join(ARTIFACTS, `page-${lang}-${name}.png`);
      await page.screenshot({ path: file, animations: "disabled" });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
}
