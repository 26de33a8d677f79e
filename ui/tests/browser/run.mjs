// Builds the page, serves it on 127.0.0.1 and runs the browser flows against a scripted shell.
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { flows } from "./flows.mjs";
import { flows as keyboard_flows } from "./keyboard-flows.mjs";

const ui = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const out = resolve(process.env.PALOMIRE_UI_OUT ?? join(ui, "test-artifacts"));
const dist = join(out, "browser-dist");
export const artifacts = join(out, "screenshots");
mkdirSync(artifacts, { recursive: true });

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

let server;
let browser;
let base;

before(async () => {
  const built = spawnSync(process.execPath, ["node_modules/vite/bin/vite.js", "build", "--outDir", dist, "--emptyOutDir", "--logLevel", "warn"], {
    cwd: ui,
    stdio: "inherit",
  });
  if (built.status !== 0) throw new Error("the page did not build");
  server = createServer(async (request, response) => {
    const path = new URL(request.url ?? "/", "http://localhost").pathname;
    const file = normalize(join(dist, path === "/" ? "index.html" : path));
    if (!file.startsWith(dist)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  base = `http://127.0.0.1:${server.address().port}/`;
  const args = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
  browser = await chromium.launch({ executablePath: process.env.PALOMIRE_CHROMIUM ?? "/usr/bin/chromium", headless: true, args });
});

after(async () => {
  await browser?.close();
  await new Promise((done) => (server ? server.close(done) : done()));
});

// A flow is a function, or {context: extra browser-context options, run: the function}.
for (const [name, flow] of Object.entries({ ...flows, ...keyboard_flows })) {
  const run = typeof flow === "function" ? flow : flow.run;
  test(name, async () => {
    const context = await browser.newContext({
      viewport: { width: 900, height: 660 },
      userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)",
      locale: "en-US",
      ...(typeof flow === "function" ? {} : flow.context),
    });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
    const page = await context.newPage();
    page.setDefaultTimeout(5000);
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    try {
      const shot = (label) => page.screenshot({ path: join(artifacts, `${label}.png`) });
      shot.path = (label) => join(artifacts, `${label}.png`);
      await run({ page, base, shot });
      if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
    } finally {
      await context.close();
    }
  });
}
