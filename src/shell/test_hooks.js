// The test builds' hooks, injected beside the bridge before any page script
// runs; the launcher's own build has neither this script nor the native side
// that answers it. Defines `norwenTest` for the shell's test page; requests
// go through the bridge's message handler as the operation "test", and the
// shell answers them through this script's own receiver.
(() => {
  "use strict";
  const handler = window.webkit.messageHandlers.norwen;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();  // id -> {resolve, reject}
  let nextId = 1;

  function request(action, fields) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      post(stringify(Object.assign({ id, op: "test", action }, fields)));
    });
  }

  // Called with the shell's JSON text, as the bridge's receiver is.
  function receive(text) {
    if (typeof text !== "string") return;
    let message;
    try {
      message = parse(text);
    } catch {
      return;
    }
    if (message === null || typeof message !== "object") return;
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.error);
  }
  Object.defineProperty(window, "__norwenTestReceive", { value: receive });

  Object.defineProperty(window, "norwenTest", {
    value: Object.freeze({
      report: (data) => request("report", { data }),
      env: (name) => request("env", { name }),
      // One worker task sends all of `payloads`, in order.
      emitFromWorker: (event, payloads) => request("emitFromWorker", { event, payloads }),
      // Raw text to the bridge's handler, past the bridge's own checks.
      post: (text) => post(text),
    }),
  });

  // An end-to-end driver reads the page from outside: NORWEN_TEST_WATCH_PAGE
  // holds {"name": "css selector", ...}; every change of those elements
  // (text, disabled, classes, inline width, place in the window) is
  // reported as {"page": {name: {...} or null}}, once per distinct state.
  request("env", { name: "NORWEN_TEST_WATCH_PAGE" }).then((spec) => {
    if (typeof spec !== "string" || spec === "") return;
    const selectors = JSON.parse(spec);
    let last = "";
    const describe = (node) => {
      if (!node) return null;
      const r = node.getBoundingClientRect();
      return {
        text: node.textContent,
        disabled: node.disabled === true,
        classes: node.className,
        width: node.style.width,
        rect: { x: r.x, y: r.y, width: r.width, height: r.height },
      };
    };
    const report = () => {
      const state = {};
      for (const [name, selector] of Object.entries(selectors)) {
        state[name] = describe(document.querySelector(selector));
      }
      const text = stringify(state);
      if (text === last) return;
      last = text;
      request("report", { data: { page: state } }).catch(() => {});
    };
    const watch = () => {
      new MutationObserver(report).observe(document.documentElement, {
        subtree: true, childList: true, attributes: true, characterData: true,
      });
      report();
    };
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", watch, { once: true });
    } else {
      watch();
    }
  }).catch(() => {});
})();
