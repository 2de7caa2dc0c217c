// Shared by the browser tests and the benchmark: builds the pages and the
// fake host, serves dist/ on 127.0.0.1 and launches Debian's Chromium.
import { execFileSync } from "node:child_process";
import { readFileSync, existsSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const frontendDir = join(dirname(fileURLToPath(import.meta.url)), "..");
export const repoDir = join(frontendDir, "..");
export const screenshotDir = join(repoDir, "test-artifacts", "screenshots");
export const fakeHostFile = join(repoDir, "test-artifacts", "fake-host", "fake-host.js");

export function buildPages() {
  const vite = join(frontendDir, "node_modules", "vite", "bin", "vite.js");
  execFileSync(process.execPath, [vite, "build", "--logLevel", "warn"], { cwd: frontendDir, stdio: "inherit" });
  execFileSync(process.execPath, [vite, "build", "--config", "e2e/vite.fakehost.config.ts", "--logLevel", "warn"], {
    cwd: frontendDir,
    stdio: "inherit",
  });
  mkdirSync(screenshotDir, { recursive: true });
}

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

export function serveDist(root = join(frontendDir, "dist")) {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname));
    const file = join(root, path === "/" ? "index.html" : path);
    if (!file.startsWith(root) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

// Debian's Chromium, kept off the network and free of first-run work.
export const chromiumPath = "/usr/bin/chromium";
export const chromiumFlags = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, args: chromiumFlags });
}

// A page with the fake host installed before any page script runs;
// `afterHost` runs once the host is in place (the benchmark's probes), and
// `beforeNavigate` gets the page before it starts loading.
export async function openPage(
  browser,
  origin,
  seed,
  hash = "",
  viewport = { width: 1280, height: 800 },
  afterHost = null,
  beforeNavigate = null,
) {
  const context = await browser.newContext({ viewport, locale: "en-US", timezoneId: "UTC" });
  const page = await context.newPage();
  await page.addInitScript((value) => {
    window.__QUENVALE_FAKE_SEED__ = value;
  }, seed);
  await page.addInitScript({ content: readFileSync(fakeHostFile, "utf8") });
  if (afterHost) await page.addInitScript(afterHost);
  beforeNavigate?.(page);
  await page.goto(`${origin}/index.html${hash}`);
  return page;
}
