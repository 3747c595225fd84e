// The built page in headless Chromium with the real command dispatcher
// behind its channel (kelvaro_page_server, given by KELVARO_PAGE_SERVER).
// Tests run in order against one server; each opens its own page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { textTables } from "../../ui/src/i18n/index.js";
import { freePort, invoke, launchBrowser, openPage, startPageServer } from "./harness.mjs";

const en = textTables.en;
const here = fileURLToPath(new URL(".", import.meta.url));
const serverCommand = process.env.KELVARO_PAGE_SERVER;
const screenshotDir = process.env.KELVARO_SCREENSHOT_DIR ?? join(tmpdir(), "kelvaro-page-screens");
const markupName = '<img src=x onerror="window.__injected=1">';

let server;
let browser;
// The agent's WebSocket server listens here (on 127.0.0.1) instead of 8711.
let phonePort;

before(async () => {
  assert.ok(serverCommand, "KELVARO_PAGE_SERVER names the page server");
  phonePort = await freePort();
  server = await startPageServer(serverCommand, ["--ws-port", String(phonePort)]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const setMode = (mode) => invoke(server, "update_desktop_settings", { patch: { userExperienceMode: mode } });
const setLastTab = (tab) => invoke(server, "set_last_selected_tab", { tab });

async function open(options = {}) {
  const opened = await openPage(browser, server, options);
  opened.page.on("pageerror", (error) => opened.errors.push(error.message));
  opened.errors = [];
  await opened.page.goto(`${server.origin}/index.html`);
  await opened.page.waitForSelector("body[data-ux-mode]");
  return opened;
}

async function close(opened) {
  assert.deepEqual(opened.errors, [], "the page's script raised no error");
  await opened.context.close();
}

const callsOf = (calls, cmd) => calls.filter((call) => call.cmd === cmd);

async function waitFor(predicate, what, timeout = 5000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await predicate()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

async function visibleTabs(page) {
  return page.$$eval("nav.tabs .tab", (tabs) => tabs.filter((tab) => tab.offsetParent !== null).map((tab) => tab.dataset.tab));
}

const text = (page, selector) => page.locator(selector).innerText();
const isVisible = (page, selector) => page.locator(selector).first().isVisible();

// The last "update_desktop_settings" patch after `count` of them were seen.
async function nextPatch(calls, count, what = "") {
  await waitFor(() => callsOf(calls, "update_desktop_settings").length > count, `settings patch ${count} ${what}`);
  return callsOf(calls, "update_desktop_settings")[count].args.patch;
}

test("first start: simple mode shows Home and Settings only and reports the tab once", async () => {
  // The server's data folder is new: default settings.
  const opened = await open();
  const { page, calls, dialogs } = opened;
  assert.equal(await page.getAttribute("body", "data-ux-mode"), "simple");
  assert.deepEqual(await visibleTabs(page), ["dashboard", "settings"]);
  assert.equal(await isVisible(page, "#home-pairing-qr"), true);
  for (const hidden of ["#server-status", "#discovery-status", "#start-server"]) {
    assert.equal(await isVisible(page, hidden), false, `${hidden} hidden`);
  }
  assert.match(await text(page, "#home-manual-code"), /^\d{3} \d{3}$/);
  assert.equal(await text(page, "#home-manual-port"), "8711");
  await waitFor(() => callsOf(calls, "set_last_selected_tab").length === 1, "the first tab report");
  assert.deepEqual(callsOf(calls, "set_last_selected_tab")[0].args, { tab: "dashboard" });

  await page.click('[data-tab="settings"]');
  assert.equal(await isVisible(page, "#language-select"), true);
  assert.equal(await isVisible(page, "#remote-input-enabled"), true);
  for (const hidden of ["#start-hidden", "#check-for-updates", "#adapter-mode-select", "#service-name-override", "#reset-desktop-settings", "#settings-native-available"]) {
    assert.equal(await isVisible(page, hidden), false, `${hidden} hidden in simple mode`);
  }
  assert.deepEqual(dialogs, []);
  await close(opened);
});

test("simple mode refuses a stored technical tab and reports Home instead", async () => {
  await setLastTab("logs");
  const opened = await open();
  await waitFor(() => callsOf(opened.calls, "set_last_selected_tab").length === 1, "the tab report");
  assert.deepEqual(callsOf(opened.calls, "set_last_selected_tab")[0].args, { tab: "dashboard" });
  assert.equal(await opened.page.getAttribute("body", "data-active-tab"), "dashboard");
  // The tray's open-tab event reaches Settings but not Pair Phone in simple mode.
  await opened.page.evaluate(() => window.__kelvaroEvent("kelvaro://open-tab", "settings"));
  assert.equal(await opened.page.getAttribute("body", "data-active-tab"), "settings");
  await opened.page.evaluate(() => window.__kelvaroEvent("kelvaro://open-tab", "pairing"));
  assert.equal(await opened.page.getAttribute("body", "data-active-tab"), "dashboard");
  await close(opened);
});

test("the technical-tools switch sends one key and shows the advanced parts", async () => {
  const opened = await open();
  const { page, calls } = opened;
  await page.click('[data-tab="settings"]');
  await page.click('label:has(#show-technical-tools)');
  assert.deepEqual(await nextPatch(calls, 0), { userExperienceMode: "advanced" });
  await waitFor(async () => (await page.getAttribute("body", "data-ux-mode")) === "advanced", "advanced mode");
  assert.deepEqual(await visibleTabs(page), ["dashboard", "pairing", "devices", "diagnostics", "settings", "logs"]);
  assert.equal(await text(page, "#settings-save-status"), en.settingsSaved);
  assert.equal(await isVisible(page, "#check-for-updates"), true);
  assert.equal(await isVisible(page, "#adapter-mode-select"), false, "internal-QA parts stay hidden");
  assert.equal(await isVisible(page, "#settings-update-endpoint"), false);
  await close(opened);
});

test("internal-QA mode shows everything and locks the technical-tools switch on", async () => {
  await setMode("internalQa");
  const opened = await open();
  const { page } = opened;
  await page.click('[data-tab="diagnostics"]');
  await waitFor(async () => (await text(page, "#diagnostic-server-port")) === "8711", "the diagnostics summary");
  assert.equal(await isVisible(page, '[data-test-action="left_click"]'), true);
  assert.equal(await isVisible(page, "#diagnostic-app-version"), true);
  await page.click('[data-tab="settings"]');
  assert.equal(await page.isChecked("#show-technical-tools"), true);
  assert.equal(await page.isDisabled("#show-technical-tools"), true);
  assert.equal(await isVisible(page, "#adapter-mode-select"), true);
  assert.equal(await isVisible(page, "#settings-update-endpoint"), true);
  await close(opened);
  await setMode("advanced");
});

test("switching tabs reports each new tab once, and the stored tab reopens after a reload", async () => {
  await setMode("advanced");
  await setLastTab("dashboard");
  const opened = await open();
  const { page, calls } = opened;
  await waitFor(() => callsOf(calls, "set_last_selected_tab").length === 1, "the start report");
  await page.click('[data-tab="logs"]');
  await page.click('[data-tab="logs"]');
  await page.click('[data-tab="devices"]');
  await waitFor(() => callsOf(calls, "set_last_selected_tab").length === 3, "two more reports");
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.deepEqual(
    callsOf(calls, "set_last_selected_tab").map((call) => call.args.tab),
    ["dashboard", "logs", "devices"],
  );
  await page.reload();
  await waitFor(async () => (await page.getAttribute("body", "data-active-tab")) === "devices", "the stored tab");
  assert.equal(await page.locator("section#devices").isVisible(), true);
  await close(opened);
  await setLastTab("dashboard");
});

test("settings switches and fields send only their own key", async () => {
  await setMode("advanced");
  const opened = await open();
  const { page, calls } = opened;
  await page.click('[data-tab="settings"]');
  await page.waitForSelector("#settings-server-port:text('8711')");
  const switches = {
    "launch-at-startup": "autostartEnabled",
    "auto-update-enabled": "autoUpdateEnabled",
    "start-hidden": "startHidden",
    "minimize-to-tray": "minimizeToTray",
    "close-to-tray": "closeToTray",
    "remote-input-enabled": "remoteInputEnabled",
    "settings-discovery-enabled": "discoveryEnabled",
  };
  let seen = 0;
  for (const [id, key] of Object.entries(switches)) {
    for (const state of [false, true]) {
      await page.click(`label:has(#${id})`);
      assert.deepEqual(await nextPatch(calls, seen, id), { [key]: state }, id);
      seen += 1;
      await waitFor(async () => (await page.isChecked(`#${id}`)) === state, `${id} showing the stored state`);
    }
  }
  await page.click("#disable-remote-input");
  assert.deepEqual(await nextPatch(calls, seen++), { remoteInputEnabled: false });
  // Settings reads leave the field alone while it has the focus, so what is
  // typed survives the 3-second refresh; once it loses the focus the field
  // shows the stored (trimmed) name.
  const commitName = async (name) => {
    for (let attempt = 0; attempt < 3; attempt += 1) {
      await page.fill("#service-name-override", name);
      await page.press("#service-name-override", "Enter");
      const end = Date.now() + 1000;
      while (Date.now() < end && callsOf(calls, "update_desktop_settings").length === seen) await page.waitForTimeout(50);
      if (callsOf(calls, "update_desktop_settings").length > seen) return;
    }
  };
  await commitName("  Den PC  ");
  assert.deepEqual(await nextPatch(calls, seen++), { serviceNameOverride: "Den PC" });
  assert.equal(await page.inputValue("#service-name-override"), "  Den PC  ");
  await page.$eval("#service-name-override", (field) => field.blur());
  await waitFor(async () => (await page.inputValue("#service-name-override")) === "Den PC", "the stored name");
  await commitName("   ");
  assert.deepEqual(await nextPatch(calls, seen++), { serviceNameOverride: null });
  await page.click("label:has(#remote-input-enabled)");
  assert.deepEqual(await nextPatch(calls, seen++), { remoteInputEnabled: true });
  assert.deepEqual(opened.dialogs, []);
  await close(opened);
});

test("choosing native mode asks the web view's confirmation while no acceptance is held", async () => {
  await setMode("internalQa");
  const opened = await openPage(browser, server);
  const { page, calls } = opened;
  // The agent always stores the acceptance with native mode; the page is shown
  // a record without it.
  await page.route("**/invoke", async (route) => {
    const { cmd } = JSON.parse(route.request().postData());
    if (cmd !== "desktop_settings") return route.continue();
    const response = await route.fetch();
    const reply = await response.json();
    reply.value.settings.adapterMode = "mock";
    reply.value.settings.nativeModeWarningAccepted = false;
    return route.fulfill({ response, json: reply });
  });
  await page.goto(`${server.origin}/index.html`);
  await page.click('[data-tab="settings"]');
  await waitFor(async () => (await page.inputValue("#adapter-mode-select")) === "mock", "the shown mock mode");

  const questions = [];
  page.once("dialog", (dialog) => {
    questions.push([dialog.type(), dialog.message()]);
    dialog.dismiss();
  });
  await page.selectOption("#adapter-mode-select", "native");
  await waitFor(() => questions.length === 1, "the question");
  assert.deepEqual(questions[0], ["confirm", en.nativeModeWarning]);
  assert.equal(await page.inputValue("#adapter-mode-select"), "mock");
  assert.equal(callsOf(calls, "update_desktop_settings").length, 0);

  page.once("dialog", (dialog) => dialog.accept());
  await page.selectOption("#adapter-mode-select", "native");
  assert.deepEqual(await nextPatch(calls, 0), { adapterMode: "native", nativeModeWarningAccepted: true });
  await opened.context.close();
  await setMode("advanced");
});

test("the language selector stores the choice, reloads, and the choice survives a reload", async () => {
  const opened = await open();
  const { page } = opened;
  await page.click('[data-tab="settings"]');
  await Promise.all([page.waitForEvent("load"), page.selectOption("#language-select", "tr")]);
  await page.waitForSelector("body[data-ux-mode]");
  assert.equal(await page.evaluate(() => localStorage.getItem("kelvaro.localePreference")), "tr");
  assert.equal(await text(page, '[data-tab="dashboard"]'), textTables.tr.home);
  await page.reload();
  await page.waitForSelector("body[data-ux-mode]");
  assert.equal(await text(page, '[data-tab="dashboard"]'), textTables.tr.home);
  assert.equal(await page.inputValue("#language-select"), "tr");

  await page.click('[data-tab="settings"]');
  await Promise.all([page.waitForEvent("load"), page.selectOption("#language-select", "ja")]);
  await page.waitForSelector("body[data-ux-mode]");
  const choices = await page.$$eval("#language-select option", (options) => options.map((option) => option.textContent));
  assert.deepEqual(choices.slice(1), [en.english, en.turkish, en.german, en.spanish, en.french, en.portugueseBrazil, en.italian, en.japanese, en.korean, en.simplifiedChinese, en.indonesian]);
  assert.equal(choices[0], textTables.ja.systemLanguage);

  await page.click('[data-tab="settings"]');
  await Promise.all([page.waitForEvent("load"), page.selectOption("#language-select", "system")]);
  await page.waitForSelector("body[data-ux-mode]");
  assert.equal(await page.evaluate(() => localStorage.getItem("kelvaro.localePreference")), null);
  assert.equal(await text(page, '[data-tab="dashboard"]'), en.home);
  await close(opened);
});

test("failed commands show the placeholder state without any dialog", async () => {
  const opened = await openPage(browser, server);
  const { page, calls, dialogs } = opened;
  await page.route("**/invoke", (route) => route.fulfill({ json: { ok: false, error: "agent unavailable" } }));
  await page.goto(`${server.origin}/index.html`);
  await page.waitForSelector("#server-state[data-running]");
  assert.equal(await page.getAttribute("#server-state", "data-running"), "false");
  assert.equal(await text(page, "#server-state"), en.stopped);
  assert.equal(await page.getAttribute("body", "data-ux-mode"), null, "no mode without a settings reply");
  assert.equal(await page.locator("#host-note").textContent(), en.browserPreview);
  assert.equal(await page.locator("#server-host").textContent(), "127.0.0.1");
  assert.equal(await text(page, "#home-manual-code"), "000 000");
  assert.equal(await text(page, "#home-manual-expiry"), en.expired);
  assert.equal(await page.locator("#discovery-error").textContent(), `${en.discoveryError}: ${en.browserPreview}`);
  assert.equal(await page.locator("#device-list").textContent(), en.emptyDevices);
  assert.equal(await page.locator("#log-list").textContent(), en.emptyLogs);
  // With no session the status is read again every 500 ms.
  const before = callsOf(calls, "server_status").length;
  await new Promise((resolve) => setTimeout(resolve, 1600));
  assert.ok(callsOf(calls, "server_status").length - before >= 2, "server status re-read");
  assert.deepEqual(dialogs, []);
  await opened.context.close();
});

function decodeQr(png) {
  const file = join(tmpdir(), `kelvaro-qr-${process.pid}.png`);
  writeFileSync(file, png);
  return execFileSync("zbarimg", ["--nodbus", "-q", "--raw", file]).toString().replace(/\n$/, "");
}

let pairedDevice;

test("the pairing QR codes hold the payload text, and a phone pairs with its token", async () => {
  await setMode("advanced");
  const opened = await open();
  const { page } = opened;
  await page.click('[data-tab="dashboard"]');
  await page.waitForSelector("#server-state[data-running='true']", { timeout: 15000 });
  const status = await invoke(server, "server_status");
  // The payload is redrawn on every read; compare with the reply that drew it.
  await page.waitForFunction((text) => document.getElementById("pairing-payload").value === text, status.pairingPayloadText);
  const homeText = decodeQr(await page.locator("#home-pairing-qr").screenshot());
  assert.equal(homeText, status.pairingPayloadText);
  await page.click('[data-tab="pairing"]');
  assert.equal(decodeQr(await page.locator("#pairing-qr").screenshot()), status.pairingPayloadText);

  const payload = JSON.parse(homeText);
  const reply = JSON.parse(
    execFileSync("/usr/bin/python3", [join(here, "phone.py"), "127.0.0.1", String(phonePort), payload.pairing.token, markupName]).toString(),
  );
  assert.equal(reply.type, "pair_response");
  assert.equal(reply.ok, true, JSON.stringify(reply));
  pairedDevice = reply.deviceId;
  await close(opened);
});

test("a phone name and a log message holding markup show as text and run nothing", async () => {
  await setMode("advanced");
  assert.ok(pairedDevice, "a phone paired");
  const opened = await open();
  const { page } = opened;
  await page.click('[data-tab="devices"]');
  await page.waitForSelector(".device-item");
  assert.equal(await text(page, ".device-item strong"), markupName);
  assert.equal(await page.getAttribute('.device-item [data-action="revoke"]', "data-id"), pairedDevice);
  await page.click('[data-tab="logs"]');
  await page.waitForSelector(".log-entry");
  const messages = await page.$$eval(".log-entry p", (items) => items.map((item) => item.textContent));
  assert.ok(messages.some((message) => message.includes(markupName)), "the pairing log line shows the name");
  assert.equal(await page.locator("#app img:not(.brand-lockup img)").count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  await close(opened);
});

test("revoke and remove ask the page's own dialog first", async () => {
  await setMode("advanced");
  const opened = await open();
  const { page, calls, dialogs } = opened;
  await page.click('[data-tab="devices"]');
  await page.waitForSelector(".device-item");

  await page.click('.device-item [data-action="revoke"]');
  assert.equal(await isVisible(page, "#confirmation-dialog"), true);
  assert.equal(await text(page, "#confirmation-message"), en.confirmRevoke);
  assert.equal(await text(page, "#confirmation-accept"), en.revoke);
  assert.equal(await page.evaluate(() => document.activeElement.id), "confirmation-cancel");
  await page.click("#confirmation-cancel");
  assert.equal(await isVisible(page, "#confirmation-dialog"), false);
  assert.equal(callsOf(calls, "revoke_trusted_device").length, 0);

  await page.click('.device-item [data-action="revoke"]');
  await page.click("#confirmation-accept");
  await waitFor(async () => (await text(page, ".device-item")).includes(`${en.status}: ${en.revoked}`), "the revoked status");
  assert.deepEqual(callsOf(calls, "revoke_trusted_device")[0].args, { deviceId: pairedDevice });
  assert.equal(await page.locator('.device-item [data-action="remove"]').count(), 1, "a revoked phone keeps both buttons");

  await page.click('.device-item [data-action="remove"]');
  assert.equal(await text(page, "#confirmation-message"), en.confirmRemove);
  await page.keyboard.press("Escape");
  assert.equal(await isVisible(page, "#confirmation-dialog"), false);
  await page.click('.device-item [data-action="remove"]');
  await page.click("#confirmation-accept");
  await waitFor(async () => (await text(page, "#device-list")) === en.emptyDevices, "the empty list");
  assert.equal(callsOf(calls, "remove_trusted_device").length, 1);
  assert.deepEqual(dialogs, [], "no browser dialog");
  await close(opened);
});

test("the logs screen filters, copies and clears", async () => {
  await setMode("advanced");
  const opened = await open();
  const { page, calls } = opened;
  await page.click('[data-tab="logs"]');
  await page.waitForSelector(".log-entry");
  const held = await invoke(server, "server_logs");
  await page.selectOption("#log-category-filter", "pairing");
  const categories = await page.$$eval(".log-entry span:first-of-type", (items) => items.map((item) => item.textContent));
  assert.ok(categories.length > 0 && categories.every((category) => category === "pairing"), categories.join());
  await page.selectOption("#log-category-filter", "auth");
  await page.selectOption("#log-severity-filter", "error");
  assert.equal(await text(page, "#log-list"), en.emptyLogs);

  await page.click("#copy-logs");
  await waitFor(async () => (await page.locator("#host-note").textContent()) === en.logsCopied, "the copy note");
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  const lines = copied.split("\n");
  assert.ok(lines.length >= held.length);
  assert.equal(lines[0], `[${held[0].timestamp}] ${held[0].severity}/${held[0].category}: ${held[0].message}`);

  await page.selectOption("#log-category-filter", "all");
  await page.selectOption("#log-severity-filter", "all");
  await page.click("#clear-logs");
  await waitFor(() => callsOf(calls, "clear_logs").length === 1, "the clear command");
  // A read already under way may still show the old list once.
  await waitFor(async () => (await text(page, "#log-list")) === en.emptyLogs, "the emptied list");
  await close(opened);
});

test("diagnostics export saves the report under a time-stamped name", async () => {
  await setMode("advanced");
  const opened = await open();
  const { page } = opened;
  await page.click('[data-tab="diagnostics"]');
  await waitFor(async () => (await text(page, "#diagnostic-server-port")) === "8711", "the summary");
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#export-diagnostic-bundle")]);
  assert.match(download.suggestedFilename(), /^kelvaro-diagnostics-[1-9][0-9]*\.json$/);
  const saved = JSON.parse(execFileSync("cat", [await download.path()]).toString());
  assert.equal(saved.app, "kelvaro");
  await close(opened);
});

test("screenshots of every screen in English, Turkish and Japanese", async () => {
  await setMode("internalQa");
  mkdirSync(screenshotDir, { recursive: true });
  for (const locale of ["en", "tr", "ja"]) {
    const opened = await open({ storage: { "kelvaro.localePreference": locale } });
    const { page } = opened;
    for (const tab of ["dashboard", "pairing", "devices", "diagnostics", "settings", "logs"]) {
      await page.click(`[data-tab="${tab}"]`);
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(screenshotDir, `${locale}-${tab}.png`), fullPage: true });
    }
    await page.click('[data-tab="dashboard"]');
    await setMode("simple");
    await page.reload();
    await page.waitForSelector("body[data-ux-mode='simple']");
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(screenshotDir, `${locale}-simple-home.png`) });
    await page.click("#open-mobile-download");
    await page.waitForTimeout(200);
    await page.screenshot({ path: join(screenshotDir, `${locale}-mobile-app-dialog.png`) });
    await setMode("internalQa");
    await close(opened);
  }
  await setMode("simple");
});
