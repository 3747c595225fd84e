// The built page in headless Chromium with the real command dispatcher
// behind its channel (kelvaro_page_server, given by KELVARO_PAGE_SERVER).
// Each test opens its own page and may run alone: CTest runs every test in a
// process of its own, with a server and a browser of its own.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { textTables } from "../../ui/src/i18n/index.js";
import { freePort, invoke, launchBrowser, openPage, patience, seriousAxeViolations, startPageServer } from "./harness.mjs";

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

// Opens the page (after `prepare(page)`, which may route its commands) and
// waits until its start is over: the mode applied and the stored tab shown,
// which the start reports once.
async function open(options = {}, prepare = async () => {}) {
  const opened = await openPage(browser, server, options);
  opened.page.on("pageerror", (error) => opened.errors.push(error.message));
  opened.errors = [];
  await prepare(opened.page);
  await opened.page.goto(`${server.origin}/index.html`);
  await opened.page.waitForSelector("body[data-ux-mode]");
  await waitFor(() => opened.calls.some((call) => call.cmd === "set_last_selected_tab"), "the start's tab report");
  return opened;
}

async function close(opened) {
  assert.deepEqual(opened.errors, [], "the page's script raised no error");
  // A routed reply may still be on its way when the page goes; drop it
  // instead of letting its handler fail after the test.
  await opened.page.unrouteAll({ behavior: "ignoreErrors" });
  await opened.context.close();
}

const callsOf = (calls, cmd) => calls.filter((call) => call.cmd === cmd);
// Status reads of the pairing timer: every 3-second refresh reads the status
// and the settings once each, so the status reads beyond the settings reads
// are the timer's (one more while a refresh is between the two).
const pairingReads = (calls) => callsOf(calls, "server_status").length - callsOf(calls, "desktop_settings").length;

async function waitFor(predicate, what, timeout = patience) {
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

const allTabs = ["dashboard", "pairing", "devices", "diagnostics", "settings", "logs"];

const text = (page, selector) => page.locator(selector).innerText();
const isVisible = (page, selector) => page.locator(selector).first().isVisible();

// The page sees the agent's replies to `cmd` changed by `edit` (value -> value).
async function editReplies(page, cmd, edit) {
  await page.route("**/invoke", async (route) => {
    if (JSON.parse(route.request().postData()).cmd !== cmd) return route.fallback();
    const response = await route.fetch();
    const reply = await response.json();
    if (reply.ok) reply.value = edit(reply.value);
    return route.fulfill({ response, json: reply });
  });
}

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

test("a settings read begun before a save or a reset never puts the old values back", async () => {
  const reset = async (page) => {
    page.once("dialog", (dialog) => dialog.accept());
    await page.click("#reset-desktop-settings");
  };
  // [the change, the mode before it, what the page does, the mode after it]
  const cases = [
    ["a save", "simple", (page) => page.click("label:has(#show-technical-tools)"), "advanced"],
    ["a reset", "advanced", reset, "simple"],
  ];
  for (const [what, before, change, after] of cases) {
    await setMode(before);
    const opened = await open({}, (page) =>
      page.addInitScript(() => {
        window.setInterval = () => 0;
      }),
    );
    const { page } = opened;
    // The read the Settings tab starts is held until the change's own read
    // has been shown; its late answer still holds the mode before.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let holding = true;
    let staleDone;
    const staleAnswered = new Promise((resolve) => (staleDone = resolve));
    let staleUnderWay = false;
    await page.route("**/invoke", async (route) => {
      const { cmd } = JSON.parse(route.request().postData());
      if (cmd === "desktop_settings" && holding) {
        holding = false;
        const response = await route.fetch();
        await held;
        return route.fulfill({ response });
      }
      if (cmd === "update_status" && staleUnderWay) {
        staleUnderWay = false;
        await route.fallback();
        staleDone();
        return undefined;
      }
      return route.fallback();
    });
    await page.click('[data-tab="settings"]');
    await change(page);
    await waitFor(async () => (await page.getAttribute("body", "data-ux-mode")) === after, `${what}: ${after} mode`);
    staleUnderWay = true;
    release();
    await staleAnswered;
    // Give the page's handling of that answer a few frames to run.
    await page.evaluate(() => new Promise((resolve) => {
      let frames = 20;
      const next = () => (--frames === 0 ? resolve() : requestAnimationFrame(next));
      requestAnimationFrame(next);
    }));
    assert.equal(await page.getAttribute("body", "data-ux-mode"), after, what);
    assert.equal(await page.isChecked("#show-technical-tools"), after !== "simple", `${what}: the technical-tools switch`);
    assert.deepEqual(await visibleTabs(page), after === "simple" ? ["dashboard", "settings"] : allTabs, what);
    await close(opened);
  }
  await setMode("advanced");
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
  // The agent always stores the acceptance with native mode; the page is shown
  // a record without it.
  const opened = await open({}, (page) =>
    editReplies(page, "desktop_settings", (value) => {
      value.settings.adapterMode = "mock";
      value.settings.nativeModeWarningAccepted = false;
      return value;
    }),
  );
  const { page, calls } = opened;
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
  await close(opened);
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
  // The lists are read apart from the status, so each may be drawn a moment later.
  await page.waitForFunction(
    ([devices, logs]) =>
      document.getElementById("device-list").textContent === devices &&
      document.getElementById("log-list").textContent === logs,
    [en.emptyDevices, en.emptyLogs],
  );
  // With no session the status is read again every 500 ms.
  const before = pairingReads(calls);
  await waitFor(() => pairingReads(calls) - before >= 2, "the server status re-read");
  assert.deepEqual(dialogs, []);
  await opened.page.unrouteAll({ behavior: "ignoreErrors" });
  await opened.context.close();
});

test("an active session whose expiry is odd is re-read every 500 ms, one beyond the timer's range is not", async () => {
  // [what the reply carries as pairingExpiresAt, fewest and most reads in 2 s]
  const cases = [
    ["missing", () => undefined, 3, 8],
    ["text", () => "soon", 3, 8],
    ["past the longest timer", () => Date.now() + 2 ** 31, 1, 2],
  ];
  for (const [what, expiry, fewest, most] of cases) {
    const opened = await open({}, (page) =>
      editReplies(page, "server_status", (value) => ({ ...value, pairingState: "active", pairingExpiresAt: expiry() })),
    );
    const { page, calls } = opened;
    // The timer's reads that must come are waited for; too many show in any 2 s.
    const first = pairingReads(calls);
    await waitFor(() => pairingReads(calls) - first >= fewest - 1, `${what}: status re-reads`);
    const counted = callsOf(calls, "server_status").length;
    await page.waitForTimeout(2000);
    const reads = callsOf(calls, "server_status").length - counted;
    assert.ok(reads <= most, `${what}: ${reads} more status reads in 2 s`);
    assert.match(await text(page, "#home-manual-expiry"), /^\d+s$/, what);
    await close(opened);
  }
});

test("a log severity other than the agent's words adds no class to its entry", async () => {
  await setMode("advanced");
  const severities = ["info", "warn", "warning", "error", "info dialog-backdrop", "constructor", ""];
  const opened = await open({}, (page) =>
    editReplies(page, "server_logs", () =>
      severities.map((severity, i) => ({ id: i, timestamp: `2026-01-01T00:00:0${i}Z`, category: "system", severity, level: "info", message: `m${i}` })),
    ),
  );
  const { page } = opened;
  await showTab(page, "logs");
  const classes = await page.$$eval("#log-list li", (items) => items.map((item) => item.className).reverse());
  assert.deepEqual(classes, [
    "log-entry log-info",
    "log-entry log-warning",
    "log-entry log-warning",
    "log-entry log-error",
    "log-entry",
    "log-entry",
    "log-entry",
  ]);
  assert.equal(await page.locator(".dialog-backdrop:visible").count(), 0);
  await close(opened);
});

test("the regenerate button asks the agent for a new code and shows it", async () => {
  await setMode("advanced");
  const opened = await open();
  const { page, calls } = opened;
  await page.click('[data-tab="pairing"]');
  await page.waitForSelector("#server-state[data-running='true']");
  const before = (await invoke(server, "server_status")).manualPairingCode;
  await page.click("#rotate-token");
  await waitFor(() => callsOf(calls, "rotate_pairing_code").length === 1, "the rotate command");
  let after;
  await waitFor(async () => (after = (await invoke(server, "server_status")).manualPairingCode) !== before, "a new code");
  const grouped = `${after.slice(0, 3)} ${after.slice(3)}`;
  await waitFor(async () => (await page.textContent("#pairing-token")) === grouped, "the new code in the details");
  assert.equal(await page.textContent("#home-manual-code"), grouped);
  await close(opened);
});

function decodeQr(png) {
  const file = join(tmpdir(), `kelvaro-qr-${process.pid}.png`);
  writeFileSync(file, png);
  return execFileSync("zbarimg", ["--nodbus", "-q", "--raw", file]).toString().replace(/\n$/, "");
}

async function runningStatus() {
  let status;
  await waitFor(async () => (status = await invoke(server, "server_status")).running, "the agent's server");
  return status;
}

// A phone named `name` pairs with `token` (the agent's current one when not
// given); its device id.
async function pairPhone(name, token) {
  const status = await runningStatus();
  const pairingToken = token ?? JSON.parse(status.pairingPayloadText).pairing.token;
  const reply = JSON.parse(
    execFileSync("/usr/bin/python3", [join(here, "phone.py"), "127.0.0.1", String(phonePort), pairingToken, name]).toString(),
  );
  assert.equal(reply.type, "pair_response");
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.deviceId;
}

async function removeAllPhones() {
  for (const device of await invoke(server, "trusted_devices")) {
    await invoke(server, "remove_trusted_device", { deviceId: device.deviceId });
  }
}

test("the pairing QR codes hold the payload text, and a phone pairs with its token", async () => {
  await setMode("advanced");
  await runningStatus();
  await invoke(server, "rotate_pairing_code");
  const status = await invoke(server, "server_status");
  // The page is shown this one reply throughout, so the codes on screen are
  // the ones drawn from it whatever the agent hands out meanwhile; three
  // device pixels per CSS pixel keep the modules sharp in the screenshot.
  const opened = await open({ scale: 3 }, (page) =>
    page.route("**/invoke", (route) =>
      JSON.parse(route.request().postData()).cmd === "server_status"
        ? route.fulfill({ json: { ok: true, value: status } })
        : route.fallback(),
    ),
  );
  const { page } = opened;
  await showTab(page, "dashboard");
  // The payload field is filled in the same task that draws both codes.
  await page.waitForFunction((text) => document.getElementById("pairing-payload").value === text, status.pairingPayloadText);
  const homeText = decodeQr(await page.locator("#home-pairing-qr").screenshot());
  assert.equal(homeText, status.pairingPayloadText);
  await page.click('[data-tab="pairing"]');
  assert.equal(decodeQr(await page.locator("#pairing-qr").screenshot()), status.pairingPayloadText);

  await pairPhone("Scanning phone", JSON.parse(homeText).pairing.token);
  await close(opened);
});

test("a phone name and a log message holding markup show as text and run nothing", async () => {
  await setMode("advanced");
  await removeAllPhones();
  const pairedDevice = await pairPhone(markupName);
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
  await removeAllPhones();
  const pairedDevice = await pairPhone("Den phone");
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
  // A pairing puts lines of the pairing category in the log.
  await pairPhone("Log phone");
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
  await waitFor(async () => (await page.locator("#logs-copy-status").textContent()) === en.logsCopied, "the copy note");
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

// Selects a tab and waits until its screen holds what the agent reported.
async function showTab(page, tab) {
  await page.click(`[data-tab="${tab}"]`);
  const filled = {
    dashboard: "#server-state[data-running]",
    pairing: "#server-state[data-running]",
    devices: ".device-item, #device-list .note",
    diagnostics: "#diagnostic-server-port:not(:empty)",
    settings: "#settings-server-port:not(:empty)",
    logs: "#log-list li",
  };
  await page.waitForSelector(`section#${tab}.is-active`);
  await page.waitForSelector(filled[tab], { state: "attached" });
}

// The screens each mode shows.
const modeTabs = { simple: ["dashboard", "settings"], advanced: allTabs, internalQa: allTabs };

// Runs `body(page, "mode tab", tab)` on every screen of every mode.
async function onEveryScreen(body) {
  for (const [mode, tabs] of Object.entries(modeTabs)) {
    await setMode(mode);
    const opened = await open();
    for (const tab of tabs) {
      await showTab(opened.page, tab);
      await body(opened.page, `${mode} ${tab}`, tab);
    }
    await close(opened);
  }
}

// Waits until the list's items shown now have been replaced by a rebuild.
async function nextRebuild(page, list) {
  await page.$eval(`${list} > *`, (item) => item.setAttribute("data-before", ""));
  await page.waitForSelector(`${list} > [data-before]`, { state: "detached" });
}

const focused = (page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return null;
    const style = getComputedStyle(element);
    const box = element.getBoundingClientRect();
    return {
      name: element.id || `${element.tagName.toLowerCase()}:${element.dataset.tab ?? element.dataset.action ?? element.textContent.trim().slice(0, 24)}`,
      id: element.dataset.id,
      action: element.dataset.action,
      ring: style.outlineStyle === "solid" && style.outlineWidth === "2px" && style.outlineColor === "rgb(255, 207, 67)",
      shown: box.width > 0 && box.height > 0 && box.bottom > 0 && box.top < window.innerHeight,
      dialog: element.closest(".dialog-backdrop")?.id ?? null,
    };
  });

// Opens Pair Phone's developer payload section.
const openPayload = (page) => page.$eval("#pairing details.advanced-only", (section) => (section.open = true));

test("axe finds no serious or critical violation on any screen, in either dialog or in any language", async () => {
  await removeAllPhones();
  await pairPhone("Kitchen phone");
  const found = [];
  const check = async (page, where) => {
    for (const line of await seriousAxeViolations(page)) found.push(`${where}: ${line}`);
  };
  await onEveryScreen(async (page, where, tab) => {
    if (tab === "pairing") await openPayload(page);
    await check(page, where);
  });
  for (const mode of Object.keys(modeTabs)) {
    await setMode(mode);
    const opened = await open();
    const { page } = opened;
    // Phones, where the confirmation opens, is not shown in simple mode.
    if (mode !== "simple") {
      await showTab(page, "devices");
      await page.click('.device-item [data-action="revoke"]');
      await check(page, `${mode} confirmation dialog`);
      await page.keyboard.press("Escape");
    }
    await showTab(page, "dashboard");
    await page.click("#open-mobile-download");
    await check(page, `${mode} mobile-app dialog`);
    await close(opened);
  }
  await setMode("advanced");
  for (const locale of Object.keys(textTables)) {
    const opened = await open({ storage: { "kelvaro.localePreference": locale } });
    for (const tab of ["ja", "tr"].includes(locale) ? ["dashboard", "settings", "pairing"] : ["pairing"]) {
      await showTab(opened.page, tab);
      if (tab === "pairing") await openPayload(opened.page);
      await check(opened.page, `${locale} ${tab}`);
    }
    await close(opened);
  }
  assert.deepEqual(found, []);
});

test("a keyboard walk reaches every screen's controls with the focus ring shown, and stays inside an open dialog", async () => {
  await removeAllPhones();
  await pairPhone("Kitchen phone");
  await onEveryScreen(async (page, where, tab) => {
      await page.focus(`[data-tab="${tab}"]`);
      const stops = [];
      for (let step = 0; step < 120; step += 1) {
        await page.keyboard.press("Tab");
        const stop = await focused(page);
        if (stop === null || stop.name === `tab-${tab}`) break;
        stops.push(stop);
      }
      // Simple mode's Home has one control of its own.
      assert.ok(stops.length >= 1, `${where}: ${stops.length} stops`);
      const bad = stops.filter((stop) => !stop.ring || !stop.shown || stop.dialog !== null);
      assert.deepEqual(bad, [], `${where}: stops without a ring, out of sight or in a closed dialog`);
      assert.ok(!stops.some((stop) => stop.name.startsWith("tab-")), "one tab stop in the tab list");
  });

  const opened = await open();
  const { page } = opened;
  // [screen, the control that opens the dialog and gets the focus back, dialog, Tab presses]
  const dialogs = [
    ["dashboard", "#open-mobile-download", "mobile-app-dialog", 8],
    ["devices", '.device-item [data-action="remove"]', "confirmation-dialog", 5],
  ];
  for (const [tab, opener, dialog, count] of dialogs) {
    await showTab(page, tab);
    await page.focus(opener);
    const openerName = (await focused(page)).name;
    await page.keyboard.press("Enter");
    for (const key of ["Tab", "Shift+Tab"]) {
      for (let step = 0; step < count; step += 1) {
        await page.keyboard.press(key);
        const stop = await focused(page);
        assert.equal(stop?.dialog, dialog, `${key} ${step}: ${stop?.name} is in ${dialog}`);
        assert.ok(stop.ring, `${stop.name} shows the focus ring`);
      }
    }
    await page.keyboard.press("Escape");
    assert.equal((await focused(page)).name, openerName, `the focus back from ${dialog}`);
  }
  await close(opened);
});

test("the Phones and Logs lists keep keyboard focus across their rebuilds, and the confirmation gives it back", async () => {
  await setMode("advanced");
  await removeAllPhones();
  const hall = await pairPhone("Hall phone");
  const study = await pairPhone("Study phone");
  // Each read names the phones anew, so each read replaces their buttons.
  let reads = 0;
  const opened = await open({}, (page) =>
    editReplies(page, "trusted_devices", (value) => {
      reads += 1;
      return value.map((device) => ({ ...device, displayName: `${device.displayName} ${reads}` }));
    }),
  );
  const { page } = opened;
  await showTab(page, "devices");
  await page.waitForSelector(`.device-item:nth-child(2)`);
  const button = (action, id) => `#device-list button[data-action="${action}"][data-id="${id}"]`;

  await page.focus(button("revoke", hall));
  await nextRebuild(page, "#device-list .device-actions");
  assert.deepEqual(await focused(page).then(({ action, id }) => [action, id]), ["revoke", hall], "after a rebuild");

  await page.keyboard.press("Enter");
  assert.equal((await focused(page)).name, "confirmation-cancel");
  await nextRebuild(page, "#device-list .device-actions");
  await page.keyboard.press("Escape");
  const back = await focused(page);
  assert.deepEqual([back.action, back.id, back.ring], ["revoke", hall, true], "back from the dialog to the rebuilt button");

  // Removing the phone hands the focus on to the phone now in its place.
  await page.keyboard.press("Tab");
  assert.deepEqual(await focused(page).then(({ action, id }) => [action, id]), ["remove", hall]);
  await page.keyboard.press("Enter");
  await page.click("#confirmation-accept");
  await waitFor(async () => (await page.locator(".device-item").count()) === 1, "the removal");
  assert.deepEqual(await focused(page).then(({ action, id }) => [action, id]), ["remove", study]);
  await close(opened);

  const entries = Array.from({ length: 60 }, (_, i) => ({ id: i, timestamp: `2026-01-01T00:00:${String(i).padStart(2, "0")}Z`, category: "system", severity: "info", level: "info", message: `entry ${i}` }));
  const logs = await open({}, (page) => editReplies(page, "server_logs", () => entries));
  await showTab(logs.page, "logs");
  await logs.page.focus("#log-list");
  assert.equal((await focused(logs.page))?.name, "log-list", "the log list takes the focus");
  await logs.page.keyboard.press("PageDown");
  // The keyboard scrolls smoothly: wait until the list has come to rest.
  let scrolled = -1;
  await waitFor(async () => {
    const now = await logs.page.$eval("#log-list", (list) => list.scrollTop);
    const resting = now > 0 && now === scrolled;
    scrolled = now;
    await logs.page.waitForTimeout(150);
    return resting;
  }, "the list scrolled by the keyboard");
  await nextRebuild(logs.page, "#log-list");
  assert.equal((await focused(logs.page)).name, "log-list");
  assert.equal(await logs.page.$eval("#log-list", (list) => list.scrollTop), scrolled);
  await close(logs);
});

test("an open dialog makes the page behind inert and still, and the focus comes back when it closes", async () => {
  await setMode("advanced");
  const opened = await open();
  const { page } = opened;
  await showTab(page, "dashboard");
  assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > window.innerHeight + 300), "the page is taller than the window");
  await page.click("#open-mobile-download");
  await page.mouse.move(6, 400);
  await page.mouse.wheel(0, 600);
  await page.keyboard.press("End");
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.scrollY), 0, "the page behind did not scroll");
  const focusBehind = await page.evaluate(() => {
    document.getElementById("refresh").focus();
    return document.activeElement.id;
  });
  assert.notEqual(focusBehind, "refresh", "nothing behind the dialog takes the focus");
  await page.click("#close-mobile-download");
  assert.equal((await focused(page)).name, "open-mobile-download");
  await page.mouse.wheel(0, 600);
  await waitFor(() => page.evaluate(() => window.scrollY > 0), "the page scrolling again");
  await close(opened);
});

test("what a screen reader hears: a tab list walked with arrow keys, named images, dialogs and buttons, status lines", async () => {
  await setMode("advanced");
  await removeAllPhones();
  await pairPhone("Hall phone");
  const opened = await open();
  const { page } = opened;
  const selectedTab = async () => {
    const tab = page.getByRole("tab", { selected: true });
    return [await tab.getAttribute("data-tab"), await tab.evaluate((element) => element === document.activeElement)];
  };
  assert.equal(await page.getByRole("tablist", { name: "Kelvaro sections" }).getByRole("tab").count(), 6);
  assert.equal(await page.getByRole("tab", { selected: true }).getAttribute("aria-controls"), "dashboard");
  assert.equal(await page.getByRole("tabpanel", { name: en.home }).getAttribute("id"), "dashboard");
  await page.focus('[data-tab="dashboard"]');
  const keys = [["ArrowRight", "pairing"], ["End", "logs"], ["ArrowRight", "dashboard"], ["ArrowLeft", "logs"], ["Home", "dashboard"]];
  for (const [key, tab] of keys) {
    await page.keyboard.press(key);
    assert.deepEqual(await selectedTab(), [tab, true], key);
  }

  const named = [
    ["img", en.qrCode, 2],
    ["img", en.appStoreQrCode, 1],
    ["group", en.googlePlayComingSoon, 1],
    ["button", `${en.revoke}: Hall phone`, 1],
    ["button", `${en.remove}: Hall phone`, 1],
  ];
  for (const [role, name, count] of named) {
    assert.equal(await page.getByRole(role, { name, exact: true, includeHidden: true }).count(), count, `${role} "${name}"`);
  }
  const statuses = await page.getByRole("status", { includeHidden: true }).evaluateAll((items) => items.map((item) => item.id));
  for (const id of ["host-note", "settings-save-status", "settings-update-message", "diagnostic-adapter-error", "store-copy-status"]) {
    assert.ok(statuses.includes(id), `${id} is a status line`);
  }

  await page.click("#open-mobile-download");
  assert.equal(await page.getByRole("dialog", { name: en.mobileAppDialogTitle }).getByRole("button", { name: en.close, exact: true }).count(), 1);
  await page.keyboard.press("Escape");
  await showTab(page, "devices");
  await page.click('.device-item [data-action="revoke"]');
  assert.equal(await page.getByRole("dialog", { name: en.confirmRevoke }).isVisible(), true);
  await page.keyboard.press("Escape");
  await close(opened);

  // In simple mode the arrows pass over the hidden tabs.
  await setMode("simple");
  const simple = await open();
  await simple.page.focus('[data-tab="dashboard"]');
  await simple.page.keyboard.press("ArrowRight");
  assert.equal(await simple.page.getByRole("tab", { selected: true }).getAttribute("data-tab"), "settings");
  await close(simple);
});

const trayEvent = (tab) => (page) => page.evaluate((id) => window.__kelvaroEvent("kelvaro://open-tab", id), tab);

// Opens the page without its 3-second cycle (only the start's own read reads
// the logs) and holds the start's first read at its server-status read until
// `release()`; `answerSettings(route)` answers every settings read.
async function openWithStartHeld(answerSettings) {
  const opened = await openPage(browser, server);
  const { page } = opened;
  opened.errors = [];
  page.on("pageerror", (error) => opened.errors.push(error.message));
  await page.addInitScript(() => {
    window.setInterval = () => 0;
  });
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let reached;
  const underWay = new Promise((resolve) => (reached = resolve));
  let statusReads = 0;
  await page.route("**/invoke", async (route) => {
    const { cmd } = JSON.parse(route.request().postData());
    if (cmd === "server_status" && statusReads++ === 0) {
      reached();
      await held;
    }
    return cmd === "desktop_settings" ? answerSettings(route) : route.fallback();
  });
  await page.goto(`${server.origin}/index.html`);
  await underWay;
  return { ...opened, release };
}

test("a tab chosen while the start's first read is under way stays; the remembered tab applies only when none was", async () => {
  await setMode("advanced");
  await setLastTab("devices");
  // [how a tab is chosen (none: not at all), the tab shown once the start is
  // over]. Until the first settings read the page takes the mode for simple
  // and refuses the technical tabs: a refused request is no choice.
  const cases = [
    ["none", null, "devices"],
    ["a click", (page) => page.click('[data-tab="settings"]'), "settings"],
    ["the tray's open-tab event", trayEvent("settings"), "settings"],
    ["a click the page refuses", (page) => page.click('[data-tab="logs"]'), "devices"],
    ["an open-tab event the page refuses", trayEvent("pairing"), "devices"],
  ];
  for (const [how, choose, shown] of cases) {
    // The start's first read waits until the tab has been chosen, and every
    // settings read shows the tab remembered before the start, as when the
    // read was answered before the choice's report reached the agent.
    const opened = await openWithStartHeld(async (route) => {
      const response = await route.fetch();
      const reply = await response.json();
      reply.value.settings.lastSelectedTab = "devices";
      return route.fulfill({ response, json: reply });
    });
    const { page } = opened;
    if (choose) await choose(page);
    opened.release();
    // The logs are the read's last step; the start picks its tab right after
    // them, in the same task.
    await page.waitForSelector("#log-list li", { state: "attached" });
    assert.equal(await page.getAttribute("body", "data-active-tab"), shown, how);
    assert.equal(await page.locator(`section#${shown}`).isVisible(), true, how);
    // Only the tab shown is reported: a refused request before the read would
    // have stored Home over the remembered tab.
    await waitFor(() => callsOf(opened.calls, "set_last_selected_tab").length > 0, `${how}: the tab report`);
    assert.deepEqual(callsOf(opened.calls, "set_last_selected_tab").map((call) => call.args.tab), [shown], how);
    await close(opened);
  }
  await setLastTab("dashboard");
});

test("while every settings read fails, a refused tab changes nothing before the first has answered and leads Home after", async () => {
  // [how Logs is asked for]: with no settings the page takes the mode for
  // simple, where Logs is refused.
  const cases = [
    ["a click", (page) => page.click('[data-tab="logs"]')],
    ["the tray's open-tab event", trayEvent("logs")],
  ];
  for (const [how, askForLogs] of cases) {
    // The start's first read waits until Logs has been asked for once.
    const opened = await openWithStartHeld((route) => route.fulfill({ json: { ok: false, error: "agent unavailable" } }));
    const { page, calls } = opened;
    await askForLogs(page);
    opened.release();
    // The logs are the read's last step, after the failed settings read.
    await page.waitForSelector("#log-list li", { state: "attached" });
    assert.equal(await page.locator("section#dashboard").isVisible(), true, how);
    await page.click('[data-tab="settings"]');
    await askForLogs(page);
    assert.equal(await page.getAttribute("body", "data-active-tab"), "dashboard", how);
    assert.equal(await page.locator("section#dashboard").isVisible(), true, how);
    assert.equal(await page.getByRole("tab", { selected: true }).getAttribute("data-tab"), "dashboard", how);
    // The request before the first answer reported nothing: Home would
    // have come first.
    await waitFor(() => callsOf(calls, "set_last_selected_tab").length >= 2, `${how}: the tab reports`);
    assert.deepEqual(callsOf(calls, "set_last_selected_tab").map((call) => call.args.tab), ["settings", "dashboard"], how);
    await close(opened);
  }
});

// Whether the element is in the accessibility tree as a polite live region,
// as Chromium exposes it to a screen reader.
async function liveRegion(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    if (nodeId === 0) return null;
    const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
    const live = nodes[0].properties?.find((property) => property.name === "live")?.value.value;
    return { ignored: nodes[0].ignored, role: nodes[0].role?.value, live };
  } finally {
    await cdp.detach();
  }
}

test("each copy is confirmed on its own screen in an announced status line, and a refused copy shows nothing", async () => {
  await setMode("advanced");
  const opened = await open();
  const { page } = opened;
  // Every text Home's server note is given from here on.
  await page.evaluate(() => {
    window.__hostNotes = [];
    new MutationObserver((records) => {
      for (const record of records) for (const node of record.addedNodes) window.__hostNotes.push(node.textContent);
    }).observe(document.getElementById("host-note"), { childList: true });
  });
  const hostNotes = () => page.evaluate(() => window.__hostNotes.splice(0));
  // The next clipboard write is refused; resolves once the page has handled
  // the refusal (a task queued after it runs after the page's own reaction).
  const refuseNextCopy = () =>
    page.evaluate(() => {
      const clipboard = navigator.clipboard;
      window.__refusalHandled = new Promise((handled) => {
        clipboard.writeText = () => {
          delete clipboard.writeText;
          const refusal = Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"));
          refusal.catch(() => setTimeout(handled));
          return refusal;
        };
      });
    });
  const leaveTab = () => showTab(page, "dashboard");
  const reopenDialog = async () => {
    await page.click("#close-mobile-download");
    await page.click("#open-mobile-download");
  };
  // [screen, what brings the copy button into view, copy button, status line,
  // confirmation, whether Home's server note gets it too, leaving the screen]
  const cases = [
    ["pairing", () => page.click("#pairing details.advanced-only > summary"), "#copy-payload", "#pairing-copy-status", en.copied, true, leaveTab],
    ["diagnostics", async () => {}, "#copy-diagnostic-summary", "#diagnostic-copy-status", en.diagnosticsCopied, true, leaveTab],
    ["logs", async () => {}, "#copy-logs", "#logs-copy-status", en.logsCopied, true, leaveTab],
    ["dashboard", () => page.click("#open-mobile-download"), "#copy-app-store-link", "#store-copy-status", en.linkCopied, false, reopenDialog],
  ];
  for (const [tab, reveal, copy, status, confirmation, inHostNote, leave] of cases) {
    const copied = async (what) => {
      await page.click(copy);
      await waitFor(async () => (await page.locator(status).textContent()) === confirmation, `${tab}: the confirmation ${what}`);
    };
    await showTab(page, tab);
    await reveal();
    // A live region is followed only while it is in the tree, so the empty
    // line is there before any text arrives.
    assert.deepEqual(await liveRegion(page, status), { ignored: false, role: "status", live: "polite" }, tab);
    await page.evaluate(() => navigator.clipboard.writeText(""));
    await hostNotes();
    await copied("");
    assert.equal(await page.locator(status).isVisible(), true, `${tab}: the confirmation is shown`);
    assert.equal((await hostNotes()).includes(confirmation), inHostNote, `${tab}: the confirmation in Home's server note`);
    assert.deepEqual(await seriousAxeViolations(page), [], `${tab}: axe with the confirmation shown`);
    assert.notEqual(await page.evaluate(() => navigator.clipboard.readText()), "", `${tab}: something was copied`);

    await refuseNextCopy();
    await page.click(copy);
    await page.evaluate(() => window.__refusalHandled);
    assert.equal(await page.locator(status).textContent(), "", `${tab}: nothing confirmed after a refused copy`);
    assert.equal((await hostNotes()).includes(confirmation), false, `${tab}: nor in Home's server note`);

    await copied("again");
    await leave();
    assert.equal(await page.locator(status).textContent(), "", `${tab}: emptied on leaving`);
  }
  await close(opened);
});

// Counts, per command, the replies the page has finished handling: the page
// handles a reply in the microtasks that follow its arrival, so a task
// queued on its arrival runs after that.
async function countHandledReplies(page) {
  await page.evaluate(() => {
    const handler = window.webkit.messageHandlers.kelvaro;
    const post = handler.postMessage;
    window.__handled = {};
    handler.postMessage = (message) => {
      const reply = post(message);
      const count = () =>
        setTimeout(() => {
          window.__handled[message.cmd] = (window.__handled[message.cmd] ?? 0) + 1;
        });
      reply.then(count, count);
      return reply;
    };
  });
}

async function nextHandledReplies(page, cmd, count) {
  const handled = () => page.evaluate((name) => window.__handled[name] ?? 0, cmd);
  const start = await handled();
  await waitFor(async () => (await handled()) >= start + count, `${count} handled replies of ${cmd}`);
}

test("a read of the same phones, or of none, leaves the Phones list's nodes and the focus alone; a change replaces only its own part", async () => {
  await setMode("advanced");
  await removeAllPhones();
  const hall = await pairPhone("Hall phone");
  const study = await pairPhone("Study phone");
  const opened = await open();
  const { page } = opened;
  await showTab(page, "devices");
  await page.waitForSelector(".device-item:nth-child(2)");
  await countHandledReplies(page);
  await page.focus(`#device-list button[data-action="revoke"][data-id="${hall}"]`);
  await page.evaluate(() => {
    window.__focusMoves = 0;
    document.addEventListener("focusin", () => (window.__focusMoves += 1));
  });
  // What each entry's nodes are after a mark: "kept" (marked) or "new".
  const entries = () =>
    page.$$eval("#device-list .device-item", (items) =>
      items.map((item) => {
        const state = (node) => (node.__marked ? "kept" : "new");
        return [item.querySelector("button").dataset.id, state(item), state(item.firstElementChild), ...[...item.querySelectorAll("button")].map(state)];
      }),
    );
  // [what changes, the phones whose details block is built anew]
  const cases = [
    ["nothing", async () => {}, []],
    ["the other phone is revoked", () => invoke(server, "revoke_trusted_device", { deviceId: study }), [study]],
    ["the focused button's phone is revoked", () => invoke(server, "revoke_trusted_device", { deviceId: hall }), [hall]],
  ];
  for (const [what, change, rebuilt] of cases) {
    await page.$$eval("#device-list, #device-list *", (nodes) => nodes.forEach((node) => (node.__marked = true)));
    await change();
    await nextHandledReplies(page, "trusted_devices", 2);
    const expected = [study, hall].map((id) => [id, "kept", rebuilt.includes(id) ? "new" : "kept", "kept", "kept"]);
    assert.deepEqual(await entries(), expected, what);
    assert.equal(await page.evaluate(() => document.activeElement.__marked === true && document.activeElement.dataset.id), hall, `${what}: the same button keeps the focus`);
    assert.equal(await page.evaluate(() => window.__focusMoves), 0, `${what}: no focus event`);
  }
  assert.match(await text(page, ".device-item:first-child"), new RegExp(`${en.status}: ${en.revoked}`));

  // With no phones left, the note saying so is built once and then kept.
  await removeAllPhones();
  await waitFor(async () => (await text(page, "#device-list")) === en.emptyDevices, "the no-phones note");
  await page.$eval("#device-list > p.note", (note) => (note.__marked = true));
  await nextHandledReplies(page, "trusted_devices", 2);
  assert.equal(await page.$eval("#device-list", (list) => list.children.length === 1 && list.firstElementChild.__marked === true), true, "the same note");
  await close(opened);
});

test("the tab list always has exactly one Tab stop, also while the shown tab's button is hidden", async () => {
  // [mode, remembered tab, the tab button that is the stop]
  const cases = [
    ["simple", "devices", "dashboard"],
    ["simple", "settings", "settings"],
    ["advanced", "devices", "devices"],
  ];
  for (const [mode, remembered, stop] of cases) {
    await setMode(mode);
    await setLastTab(remembered);
    const opened = await open();
    const { page } = opened;
    const where = `${mode} ${remembered}`;
    await waitFor(async () => (await page.getAttribute("body", "data-active-tab")) === remembered, `${where}: the remembered tab`);
    const stops = await page.$$eval("nav.tabs .tab", (tabs) =>
      tabs.filter((tab) => tab.tabIndex === 0 && tab.getClientRects().length > 0).map((tab) => tab.dataset.tab),
    );
    assert.deepEqual(stops, [stop], where);
    // The tab list is the first stop of the page.
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press("Tab");
    assert.equal((await focused(page))?.name, `tab-${stop}`, where);
    await close(opened);
  }
  await setMode("advanced");
  await setLastTab("dashboard");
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
