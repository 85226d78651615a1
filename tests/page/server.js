// A static server for the page's browser tests: serves page/ the way the
// window shell does (the website host put in place of its placeholder, the
// content security policy header on every response).
import http from "node:http";
import fs from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, "../..");
export const PAGE_DIR = path.join(REPO, "page");
export const CSP = (await fs.readFile(path.join(REPO, "config/csp.txt"), "utf8")).trim();

// The shell serves exactly these files; anything else is 404, as there.
const FILES = {
  "/index.html": "text/html; charset=utf-8",
  "/styles.css": "text/css; charset=utf-8",
  "/main.js": "text/javascript; charset=utf-8",
  "/assets/logo.webp": "image/webp",
  "/assets/hero.webp": "image/webp",
  "/assets/icon.png": "image/png",
};
const TEXT = new Set(["/index.html", "/styles.css", "/main.js"]);

function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

// Serves page/ on a loopback port; `webHost` replaces @NORWEN_WEBHOST@.
export async function startPageServer(webHost) {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://localhost");
    const name = url.pathname === "/" ? "/index.html" : url.pathname;
    requests.push(name);
    const type = FILES[name];
    if (!type) {
      res.writeHead(404, { "Content-Security-Policy": CSP, "Content-Type": "text/plain" });
      res.end("not found");
      return;
    }
    let body = await fs.readFile(path.join(PAGE_DIR, name));
    if (TEXT.has(name)) body = Buffer.from(body.toString("utf8").replaceAll("@NORWEN_WEBHOST@", webHost));
    res.writeHead(200, { "Content-Security-Policy": CSP, "Content-Type": type, "Cache-Control": "no-store" });
    res.end(body);
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}/index.html`, origin: `http://127.0.0.1:${port}`, requests, close: () => server.close() };
}

// A server on another origin that only counts what reaches it: the page must
// never make it see a request.
export async function startOutsideServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { "Content-Type": "text/plain", "Access-Control-Allow-Origin": "*" });
    res.end("outside");
  });
  const port = await listen(server);
  return { origin: `http://127.0.0.1:${port}`, requests, close: () => server.close() };
}
