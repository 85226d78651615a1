// The page's bridge to the launcher, injected before any page script runs.
// Defines one frozen global, `norwen`. Requests go out as JSON text through
// the one script message handler; the shell answers by calling the receiver
// below with JSON text its writer produced, which is read with JSON.parse:
// what comes back is plain data, whatever members a document from outside
// holds ("__proto__", "toString", ...). The shell checks every message
// itself, so nothing here is a security boundary.
(() => {
  "use strict";
  const handler = window.webkit.messageHandlers.norwen;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();  // id -> {resolve, reject}
  const listeners = new Map();  // event -> [{key, fn}]
  let nextId = 1;
  let nextKey = 1;

  function request(op, fields) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      post(stringify(Object.assign({ id, op }, fields)));
    });
  }

  function receive(text) {
    if (typeof text !== "string") return;
    let message;
    try {
      message = parse(text);
    } catch {
      return;
    }
    if (message === null || typeof message !== "object") return;
    if (message.event !== undefined) {
      // A copy, so a handler that unlistens does not skip its neighbour.
      for (const { fn } of (listeners.get(message.event) || []).slice()) {
        try {
          fn({ event: message.event, payload: message.payload });
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
      return;
    }
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.error);
  }

  async function listen(event, fn) {
    if (typeof fn !== "function") throw "forbidden: listen needs a function";
    await request("listen", { event });
    const key = nextKey++;
    const list = listeners.get(event) || [];
    list.push({ key, fn });
    listeners.set(event, list);
    return () => {
      const now = listeners.get(event) || [];
      const kept = now.filter((l) => l.key !== key);
      if (kept.length === now.length) return;
      listeners.set(event, kept);
      request("unlisten", { event }).catch(() => {});
    };
  }

  const windowOp = (action) => () => request("window", { action }).then(() => undefined);
  const norwen = Object.freeze({
    invoke: (cmd) => request("invoke", { cmd }),
    listen,
    emit: (event, payload) => request("emit", { event, payload }).then(() => undefined),
    window: Object.freeze({
      minimize: windowOp("minimize"),
      close: windowOp("close"),
      startDragging: windowOp("startDragging"),
      toggleMaximize: windowOp("toggleMaximize"),
      query: (name) => request("window", { action: name }),
    }),
    opener: Object.freeze({
      openUrl: (url) => request("openUrl", { url: String(url) }).then(() => undefined),
    }),
  });
  Object.defineProperty(window, "norwen", { value: norwen, enumerable: true });
  Object.defineProperty(window, "__norwenReceive", { value: receive });

  // Drag regions: a left press on the marked element itself (not on a child)
  // moves the window; a second press in a row toggles maximised.
  document.addEventListener("mousedown", (e) => {
    const target = e.target;
    if (e.button !== 0 || !(target instanceof Element)) return;
    if (!target.hasAttribute("data-drag-region")) return;
    e.preventDefault();
    if (e.detail === 2) request("window", { action: "toggleMaximize" }).catch(() => {});
    else if (e.detail === 1) request("window", { action: "startDragging" }).catch(() => {});
  }, true);
})();
