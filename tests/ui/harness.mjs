// Drives the built page in headless Chromium against a page server: a
// program that serves the page on 127.0.0.1 and answers POST /invoke with
// {"ok":true,"value":...} or {"ok":false,"error":"..."}. An init script gives
// the page the same channel it has in the desktop window.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { createServer } from "node:net";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const chromiumPath = process.env.KELVARO_CHROMIUM ?? "/usr/bin/chromium";
export const chromiumAvailable = () => existsSync(chromiumPath);

// How long a wait for the page, the browser or the server may take before it
// counts as a hang (ms). Far past any normal wait: a loaded machine starves
// the browser's processes first, and a wait only ends when its event comes.
export const patience = 120000;

// Starts `command <data dir> args...` and waits for its "listening <port>" line.
export async function startPageServer(command, args = []) {
  const dataDir = mkdtempSync(join(tmpdir(), "kelvaro-page-"));
  const child = spawn(command, [dataDir, ...args], { stdio: ["ignore", "pipe", "pipe"] });
  const stderr = [];
  child.stderr.on("data", (chunk) => stderr.push(chunk));
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error("page server did not start")), patience);
    lines.on("line", (line) => {
      const match = /^listening (\d+)$/.exec(line.trim());
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`page server ended with ${code}: ${Buffer.concat(stderr)}`));
    });
  });
  child.stdout.resume();
  return {
    port,
    dataDir,
    origin: `http://localhost:${port}`,
    stderr: () => Buffer.concat(stderr).toString(),
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await ended;
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// A port that was free a moment ago on 127.0.0.1.
export async function freePort() {
  const probe = createServer();
  await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--disable-gpu", "--no-first-run", "--disable-dev-shm-usage"],
  });
}

// The desktop window's channel, carried over the page server's HTTP endpoint.
function installChannel() {
  const post = async (message) => {
    const response = await fetch("/invoke", { method: "POST", body: JSON.stringify(message) });
    const reply = await response.json();
    if (!reply.ok) throw new Error(reply.error);
    return JSON.stringify(reply.value);
  };
  window.webkit = { messageHandlers: { kelvaro: { postMessage: post } } };
}

// A browser context and page on the server's page. Options: locale (the
// browser's language), viewport, scale (device pixels per CSS pixel), and
// storage (local storage entries set before the page's script runs, on the
// first load only).
export async function openPage(
  browser,
  server,
  { locale = "en-US", viewport = { width: 560, height: 560 }, scale = 1, storage } = {},
) {
  const context = await browser.newContext({ locale, viewport, deviceScaleFactor: scale, acceptDownloads: true });
  context.setDefaultTimeout(patience);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
  await context.addInitScript(installChannel);
  if (storage) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem("kelvaro.test.seeded")) return;
      sessionStorage.setItem("kelvaro.test.seeded", "1");
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
  }
  const page = await context.newPage();
  const calls = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/invoke") && request.method() === "POST") calls.push(JSON.parse(request.postData()));
  });
  const dialogs = [];
  page.on("dialog", (dialog) => dialogs.push(dialog));
  return { context, page, calls, dialogs };
}

// Direct command call from the test, through the same endpoint the page uses.
export async function invoke(server, cmd, args = {}) {
  const response = await fetch(`${server.origin}/invoke`, { method: "POST", body: JSON.stringify({ cmd, args }) });
  const reply = await response.json();
  if (!reply.ok) throw new Error(reply.error);
  return reply.value;
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// The accessibility rules axe-core finds broken on the page as shown, of
// impact serious or critical, as "rule: element, element" lines. The rule
// that a visible label is part of the accessible name is experimental in axe
// and turned on here.
export async function seriousAxeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {
      rules: { "label-content-name-mismatch": { enabled: true } },
      resultTypes: ["violations"],
    });
    return result.violations.map(({ id, impact, nodes }) => ({ id, impact, targets: nodes.map((node) => node.target.join(" ")) }));
  });
  return violations
    .filter(({ impact }) => impact === "serious" || impact === "critical")
    .map(({ id, targets }) => `${id}: ${targets.join(", ")}`);
}
