// Drives the shell from inside its page. Every check is reported to the
// test driver (window_test.py) through the test build's hook; the driver
// also checks what the page cannot see (the opener's record, the probe
// server's log, the window's properties).
const WEBHOST = "@NORWEN_WEBHOST@";
const WEBSITE = "@NORWEN_WEBSITE@";
const list = document.getElementById("results");

function show(name, ok) {
  const item = document.createElement("li");
  item.textContent = name;
  item.className = ok ? "pass" : "fail";
  list.appendChild(item);
}

async function check(name, fn) {
  let ok = false;
  let detail;
  try {
    detail = await fn();
    ok = true;
  } catch (e) {
    detail = e instanceof Error ? `${e.name}: ${e.message}` : String(e);
  }
  show(name, ok);
  await norwenTest.report({ check: name, ok, detail: detail === undefined ? null : detail });
}

function expect(cond, what) {
  if (!cond) throw new Error(what);
}

async function rejection(promise) {
  try {
    const value = await promise;
    return { resolved: value };
  } catch (e) {
    return { rejected: e };
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function expectRefused(promise, text) {
  const r = await rejection(promise);
  expect("rejected" in r, `resolved with ${JSON.stringify(r.resolved)}`);
  expect(r.rejected === text, `rejected with ${JSON.stringify(r.rejected)}, not ${text}`);
}

// Loads `url` with an element of `tag`, answering "load" or "error".
function loadWith(tag, url) {
  return new Promise((resolve) => {
    const el = document.createElement(tag);
    el.onload = () => resolve("load");
    el.onerror = () => resolve("error");
    if (tag === "link") {
      el.rel = "stylesheet";
      el.href = url;
      document.head.appendChild(el);
    } else {
      el.src = url;
      (tag === "script" ? document.head : document.body).appendChild(el);
    }
    setTimeout(() => resolve("timeout"), 3000);
  });
}

const violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  violations.push({ uri: e.blockedURI, directive: e.effectiveDirective });
});

async function main() {
  // The driver's foreign-document run shows a page of its own instead, from
  // outside the page's origin, and watches what the shell does with it.
  const foreign = await norwenTest.env("NORWEN_TEST_FOREIGN_PAGE");
  if (typeof foreign === "string" && foreign !== "") {
    location.href = foreign;
    return;
  }

  await check("bridge is one frozen global", () => {
    expect(typeof norwen === "object", "no norwen object");
    expect(Object.isFrozen(norwen) && Object.isFrozen(norwen.window) &&
           Object.isFrozen(norwen.opener), "not frozen");
    const invoke = norwen.invoke;
    try { norwen.invoke = () => Promise.resolve("forged"); } catch (e) { /* module code is strict */ }
    expect(norwen.invoke === invoke, "invoke was replaced");
    const descriptor = Object.getOwnPropertyDescriptor(window, "norwen");
    expect(!descriptor.writable && !descriptor.configurable, "window.norwen can be replaced");
  });

  await check("inline script did not run", () => {
    expect(window.inlineScriptRan === undefined, "the inline script ran");
  });

  await check("window queries", async () => {
    const size = await norwen.window.query("innerSize");
    expect(size.width === 1040 && size.height === 640, `inner size ${JSON.stringify(size)}`);
    expect((await norwen.window.query("title")) === "Norwen", "title");
    expect((await norwen.window.query("isDecorated")) === false, "decorated");
    expect((await norwen.window.query("isResizable")) === false, "resizable");
    expect((await norwen.window.query("isMaximizable")) === false, "maximizable");
    expect((await norwen.window.query("isClosable")) === true, "closable");
    expect((await norwen.window.query("isVisible")) === true, "visible");
    return size;
  });

  // Before any check: the handler's own error, synchronously on the main thread.
  await check("error round trip: play before check", () =>
    expectRefused(norwen.invoke("play"), "not_checked: run check first"));

  await check("command round trip: open_install_dir", async () => {
    const value = await norwen.invoke("open_install_dir");
    expect(value === null, `answered ${JSON.stringify(value)}`);
  });

  const progress = [];
  const unlistenProgress = await norwen.listen("update-progress", (e) => progress.push(e));

  let status;
  await check("check: asynchronous round trip with verify events", async () => {
    status = await norwen.invoke("check");
    expect(status.launcherVersion === "0.1.0", `status ${JSON.stringify(status)}`);
    expect(status.neededFiles === status.filesTotal && status.filesTotal > 0, "needed files");
    const verify = progress.filter((e) => e.payload.phase === "verify");
    expect(verify.length > 0, "no verify event");
    expect(progress.every((e) => e.event === "update-progress"), "event name");
    expect(verify[0].payload.filesDone === 0 && verify[0].payload.filesTotal === status.filesTotal,
           `first event ${JSON.stringify(verify[0])}`);
    return { status, events: progress.length };
  });

  await check("update: download events in order, then null", async () => {
    const before = progress.length;
    const value = await norwen.invoke("update");
    expect(value === null, `answered ${JSON.stringify(value)}`);
    const download = progress.slice(before);
    expect(download.length > 0 && download.every((e) => e.payload.phase === "download"),
           "download events");
    for (let i = 1; i < download.length; ++i) {
      expect(download[i].payload.filesDone >= download[i - 1].payload.filesDone, "out of order");
    }
    const last = download[download.length - 1].payload;
    expect(last.filesDone === last.filesTotal && last.doneBytes === last.totalBytes,
           `last event ${JSON.stringify(last)}`);
    return download.length;
  });

  await check("unlisten stops the events", async () => {
    unlistenProgress();
    const before = progress.length;
    const again = await norwen.invoke("check");
    expect(again.neededFiles === 0, `still needs ${again.neededFiles}`);
    await sleep(200);
    expect(progress.length === before, `${progress.length - before} events after unlisten`);
  });

  await check("server_status answers the document as plain data", async () => {
    // The driver's status document: {"players":3,"__proto__":{"online":true},
    // "toString":1,"motd":"\u2028 \u2029 \");window.__pwned=1;//"}.
    const doc = await norwen.invoke("server_status");
    expect(Object.getPrototypeOf(doc) === Object.prototype, "the document came with a prototype");
    expect(doc.online === undefined, `online is ${doc.online}: "__proto__" was taken as a prototype`);
    expect(Object.hasOwn(doc, "__proto__") && doc.players === 3 && doc.toString === 1,
           JSON.stringify(doc));
    expect(doc.motd === "\u2028 \u2029 \");window.__pwned=1;//", `motd ${JSON.stringify(doc.motd)}`);
    expect(window.__pwned === undefined, "text of the answer ran as script");
  });

  await check("play starts the client and asks to minimise", async () => {
    const value = await norwen.invoke("play");
    expect(value === null, `answered ${JSON.stringify(value)}`);
  });

  await check("page events reach every listener in order; unlisten stops one", async () => {
    const seen = [];
    const un1 = await norwen.listen("ping", (e) => seen.push(["a", e.event, e.payload.n]));
    await norwen.listen("ping", (e) => seen.push(["b", e.event, e.payload.n]));
    await norwen.emit("ping", { n: 1 });
    await sleep(50);
    un1();
    await norwen.emit("ping", { n: 2 });
    const burst = [];
    for (let n = 3; n < 23; ++n) burst.push({ n });
    await norwenTest.emitFromWorker("ping", burst);
    for (let i = 0; i < 100 && seen.length < 23; ++i) await sleep(20);
    const expected = [["a", "ping", 1], ["b", "ping", 1], ["b", "ping", 2]];
    for (let n = 3; n < 23; ++n) expected.push(["b", "ping", n]);
    expect(JSON.stringify(seen) === JSON.stringify(expected), JSON.stringify(seen));
  });

  await check("events arrive as plain data", async () => {
    const seen = [];
    await norwen.listen("hostile", (e) => seen.push(e.payload));
    const payload = JSON.parse('{"__proto__":{"phase":"verify"},"toString":1,"n":1}');
    await norwen.emit("hostile", payload);
    await norwenTest.emitFromWorker("hostile", [payload]);
    for (let i = 0; i < 100 && seen.length < 2; ++i) await sleep(20);
    expect(seen.length === 2, `${seen.length} events`);
    for (const p of seen) {
      expect(Object.getPrototypeOf(p) === Object.prototype && p.phase === undefined &&
             Object.hasOwn(p, "__proto__") && p.toString === 1 && p.n === 1, JSON.stringify(p));
    }
  });

  await check("unknown commands are refused", async () => {
    for (const cmd of ["foo", "Check", "CHECK", "check ", "", "open-install-dir", "__proto__"]) {
      await expectRefused(norwen.invoke(cmd), `forbidden: unknown command ${cmd}`);
    }
  });

  await check("window changes other than the four are refused", async () => {
    for (const action of ["setSize", "maximize", "unmaximize", "hide", "show", "setTitle",
                          "setPosition", "center", "setAlwaysOnTop", "setFullscreen",
                          "setDecorations", "setResizable", "startResizeDragging"]) {
      await expectRefused(norwen.window.query(action), `forbidden: window ${action}`);
    }
    const size = await norwen.window.query("outerSize");
    expect(size.width === 1040 && size.height === 640, `size now ${JSON.stringify(size)}`);
    expect((await norwen.window.query("title")) === "Norwen", "title changed");
    expect((await norwen.window.query("isVisible")) === true, "hidden");
  });

  await check("toggleMaximize is ignored by a window that is not maximisable", async () => {
    await norwen.window.toggleMaximize();
    await sleep(200);
    expect((await norwen.window.query("isMaximized")) === false, "maximised");
    const size = await norwen.window.query("outerSize");
    expect(size.width === 1040 && size.height === 640, `size now ${JSON.stringify(size)}`);
  });

  await check("openUrl opens the website's addresses", async () => {
    await norwen.opener.openUrl(`https://${WEBHOST}/guia`);
    await norwen.opener.openUrl(`https://www.${WEBSITE}/baixar?x=1#top`);
    await norwen.opener.openUrl(`HTTPS://${WEBSITE.toUpperCase()}/noticias`);
  });

  await check("openUrl refuses everything else", async () => {
    const refused = [
      `http://${WEBHOST}/`,
      `https://${WEBHOST}.evil.example/`,
      `https://evil${WEBSITE}/`,
      `https://evil-${WEBSITE}/`,
      `https://${WEBSITE}.evil.example/x`,
      `https://${WEBHOST}@evil.example/`,
      `https://${WEBHOST}:443@evil.example/`,
      `https://user:secret@${WEBHOST}/`,
      `https://user@${WEBHOST}/`,
      `https://${WEBHOST}:8443/`,
      `https://evil.example/#https://${WEBHOST}/`,
      `https://evil.example/?u=https://${WEBHOST}/`,
      `https://www.www.${WEBSITE}/`,
      `https://mail.${WEBSITE}/`,
      `ftp://${WEBHOST}/`,
      `wss://${WEBHOST}/`,
      "file:///etc/passwd",
      `file://${WEBHOST}/etc/passwd`,
      "javascript:alert(1)",
      `javascript://${WEBHOST}/%0aalert(1)`,
      `data:text/html,https://${WEBHOST}/`,
      `//${WEBHOST}/relative`,
      "/guia",
      "",
      "https://127.0.0.1/",
      `https://[::1]/`,
      `norwen://app/index.html`,
      `https://${WEBHOST}` + "/" + "x".repeat(5000),
    ];
    for (const url of refused) {
      await expectRefused(norwen.opener.openUrl(url),
                          `forbidden: openUrl ${url.length > 200 ? url.slice(0, 200) + "..." : url}`);
    }
    return refused.length;
  });

  await check("raw messages past the bridge are vetted", async () => {
    // Not answerable (no id, not text): ignored, and the shell carries on.
    norwenTest.post("not json");
    norwenTest.post(JSON.stringify({ op: "invoke", cmd: "play" }));
    window.webkit.messageHandlers.norwen.postMessage({ id: 5, op: "window", action: "close" });
    norwenTest.post(JSON.stringify({ id: -1, op: "window", action: "close" }));
    // Answerable: refused (the answers go to ids the bridge never issued).
    norwenTest.post(JSON.stringify({ id: 900001, op: "window", action: "hide" }));
    norwenTest.post(JSON.stringify({ id: 900002, op: "openUrl", url: "https://evil.example/" }));
    norwenTest.post(JSON.stringify({ id: 900003, op: "invoke", cmd: ["check"] }));
    norwenTest.post(JSON.stringify({ id: 900004, op: "eval", code: "1" }));
    await sleep(300);
    expect((await norwen.window.query("isVisible")) === true, "window hidden");
  });

  await check("navigation away and new windows are refused", async () => {
    const start = location.href;
    const a = document.createElement("a");
    a.href = "https://example.org/";
    document.body.appendChild(a);
    a.click();
    const w = window.open("norwen://app/other.html");
    document.getElementById("blank").click();
    await sleep(800);
    expect(w === null, "window.open returned a window");
    expect(location.href === start, `now at ${location.href}`);
  });

  const probe = await norwenTest.env("NORWEN_TEST_PROBE");
  await check("the policy blocks other origins", async () => {
    expect(typeof probe === "string" && probe.startsWith("http://127.0.0.1:"), `probe ${probe}`);
    const results = {
      script: await loadWith("script", `${probe}/probe.js`),
      style: await loadWith("link", `${probe}/probe.css`),
      image: await loadWith("img", `${probe}/probe.png`),
      fetch: await fetch(`${probe}/probe-fetch`).then(() => "load", () => "error"),
      ownImage: await loadWith("img", "assets/icon.png"),
      dataImage: await loadWith("img",
        "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"),
      missing: await loadWith("img", "assets/missing.png"),
    };
    expect(results.script === "error" && results.style === "error" && results.image === "error" &&
           results.fetch === "error", JSON.stringify(results));
    expect(results.ownImage === "load" && results.dataImage === "load",
           `own images ${JSON.stringify(results)}`);
    expect(results.missing === "error", "a missing file loaded");
    await sleep(100);
    const blocked = new Set(violations.filter((v) => v.uri.startsWith(probe)).map((v) => v.directive));
    for (const d of ["script-src-elem", "style-src-elem", "img-src", "connect-src"]) {
      expect(blocked.has(d), `no violation for ${d}: ${JSON.stringify(violations)}`);
    }
    return results;
  });

  document.getElementById("close").addEventListener("click", () => norwen.window.close());
  await norwenTest.report({ done: true });
}

main().catch((e) => norwenTest.report({ check: "main", ok: false, detail: String(e) }));
