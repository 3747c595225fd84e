// The frame every screen lives in: tabs, the user-experience mode, the
// refresh cycle, the pairing timer, the settings save path and the
// confirmation dialog.
//
// The frame imports no screen: main.js hands it the screens' fill and refresh
// routines with `useScreens`, so imports run one way (main -> screens ->
// frame -> helpers).
import { invoke } from "./channel.js";
import { hideDialog, isDialogShown, showDialog } from "./dialogs.js";
import { byId, findActionButton, ignore, moveFocus, repaintCanvases, setText } from "./dom.js";
import { uiText } from "./locale.js";
import { placeholderDiscoveryStatus, placeholderServerStatus } from "./placeholders.js";
import { page, tabIds } from "./state.js";

const refusedInSimpleMode = ["pairing", "diagnostics", "logs"];

// fillServerStatus, fillDiscoveryStatus, refreshTrustedDevices, fillSettings,
// fillAdapterStatus, renderUpdateStatus, refreshLogs and refreshDiagnostics.
const screens = {};

export function useScreens(routines) {
  Object.assign(screens, routines);
}

export const refreshTrustedDevices = () => screens.refreshTrustedDevices();
export const refreshLogs = () => screens.refreshLogs();
export const refreshDiagnostics = () => screens.refreshDiagnostics();

function storedMode() {
  return page.lastSettingsResponse?.settings?.userExperienceMode ?? "simple";
}

// An id that names no tab is refused in every mode.
export function isTabAllowed(id) {
  if (!tabIds.includes(id)) return false;
  return storedMode() !== "simple" || !refusedInSimpleMode.includes(id);
}

export function activeViewId() {
  return document.querySelector("section.view.is-active")?.id ?? "dashboard";
}

export function selectTab(requested) {
  const id = isTabAllowed(requested) ? requested : "dashboard";
  document.body.dataset.activeTab = id;
  for (const tab of document.querySelectorAll("nav.tabs .tab")) {
    tab.classList.toggle("is-active", tab.dataset.tab === id);
    tab.setAttribute("aria-selected", String(tab.dataset.tab === id));
  }
  for (const view of document.querySelectorAll("section.view")) {
    view.classList.toggle("is-active", view.id === id);
    if (view.id !== id) for (const line of view.querySelectorAll(".copy-status")) line.textContent = "";
  }
  repaintCanvases(byId(id));
  syncTabStop();
  if (id === "diagnostics") refreshDiagnostics().catch(ignore);
  if (id === "settings") refreshSettingsPanels().catch(ignore);
  if (id !== page.lastReportedTab) {
    page.lastReportedTab = id;
    invoke("set_last_selected_tab", { tab: id }).catch(ignore);
  }
}

// A tab the person asked for: a tab button, the tab list's keys, or the
// tray's open-tab event. Only a tab the page accepts is a choice. Until the
// first settings read has answered the mode is not known and the technical
// tabs count as refused; a request for one then changes nothing (no Home, no
// report that would overwrite the remembered tab before it is read). Once it
// has answered, a failed read included, a refused tab leads Home.
export function chooseTab(requested) {
  if (isTabAllowed(requested)) page.tabChosen = true;
  else if (!page.settingsReadAnswered) return;
  selectTab(requested);
}

export function applyUxMode(mode) {
  document.body.dataset.uxMode = mode;
  document.body.dataset.activeTab = activeViewId();
  const technical = byId("show-technical-tools");
  technical.checked = mode !== "simple";
  technical.disabled = mode === "internalQa";
  if (!isTabAllowed(activeViewId())) selectTab("dashboard");
  else syncTabStop();
}

// The tab buttons the mode shows and allows, in the bar's order.
function reachableTabs() {
  return [...document.querySelectorAll("nav.tabs .tab")].filter(
    (tab) => tab.getClientRects().length > 0 && isTabAllowed(tab.dataset.tab),
  );
}

// One tab stop in the tab list: the selected tab, or the first shown one
// while the selected tab's button is hidden (Phones in simple mode).
function syncTabStop() {
  const shown = reachableTabs();
  const stop = shown.find((tab) => tab.classList.contains("is-active")) ?? shown[0];
  for (const tab of document.querySelectorAll("nav.tabs .tab")) tab.tabIndex = tab === stop ? 0 : -1;
}

// Arrow keys, Home and End move between the tabs and select the one reached.
function onTabListKey(event) {
  const shown = reachableTabs();
  const at = shown.indexOf(event.target);
  if (at < 0 || shown.length === 0) return;
  const moves = {
    ArrowRight: at + 1,
    ArrowDown: at + 1,
    ArrowLeft: at - 1,
    ArrowUp: at - 1,
    Home: 0,
    End: shown.length - 1,
  };
  if (!Object.hasOwn(moves, event.key)) return;
  event.preventDefault();
  const next = shown[(moves[event.key] + shown.length) % shown.length];
  chooseTab(next.dataset.tab);
  moveFocus(next);
}

export async function refreshAll() {
  await refreshServerStatus();
  await refreshDiscoveryStatus();
  await refreshTrustedDevices();
  await refreshSettingsPanels();
  await refreshLogs();
}

export async function refreshServerStatus() {
  let status;
  try {
    status = await invoke("server_status");
  } catch {
    status = placeholderServerStatus();
  }
  page.lastServerStatus = status;
  await screens.fillServerStatus(status);
  schedulePairingRefresh(status);
}

export async function refreshDiscoveryStatus() {
  let status;
  try {
    status = await invoke("discovery_status");
  } catch {
    status = placeholderDiscoveryStatus();
  }
  screens.fillDiscoveryStatus(status);
}

async function readOrNothing(cmd) {
  try {
    return await invoke(cmd);
  } catch {
    return null;
  }
}

// A change of the settings (a save or a reset) makes every read begun before
// it stale: its snapshot would put the old values back on screen.
export function settingsChanging() {
  page.settingsGeneration += 1;
}

export async function refreshSettingsPanels() {
  const generation = page.settingsGeneration;
  const settings = await readOrNothing("desktop_settings");
  const adapter = await readOrNothing("adapter_status");
  const update = await readOrNothing("update_status");
  // Set in the same task as the settings it may bring, so no tab request
  // falls between the two.
  page.settingsReadAnswered = true;
  if (settings && generation === page.settingsGeneration) {
    page.lastSettingsResponse = settings;
    screens.fillSettings(settings);
    applyUxMode(settings.settings.userExperienceMode);
  }
  if (update) screens.renderUpdateStatus(update);
  if (adapter) screens.fillAdapterStatus(adapter);
}

// The longest delay a browser timer takes without firing at once.
const longestTimerDelay = 2147483647;

const pairingRetryMs = 500;

// 250 ms after an active session's code expires, else every 500 ms. An
// expiry that is missing or not a number counts as none: the timer would
// otherwise fire at once, again and again.
function pairingRefreshDelay(status) {
  if (status.pairingState !== "active") return pairingRetryMs;
  const delay = Number(status.pairingExpiresAt) - Date.now() + 250;
  return Number.isFinite(delay) ? Math.min(Math.max(pairingRetryMs, delay), longestTimerDelay) : pairingRetryMs;
}

export function schedulePairingRefresh(status) {
  clearTimeout(page.pairingRefreshTimer);
  page.pairingRefreshTimer = setTimeout(
    () => {
      page.pairingRefreshTimer = null;
      (async () => {
        await refreshServerStatus();
        await refreshDiscoveryStatus();
        if (activeViewId() === "diagnostics") await refreshDiagnostics();
      })().catch(ignore);
    },
    pairingRefreshDelay(status),
  );
}

export async function saveSettingsPatch(patch) {
  const status = byId("settings-save-status");
  let reply;
  settingsChanging();
  try {
    reply = await invoke("update_desktop_settings", { patch });
  } catch (error) {
    status.textContent = error.message === "native_mode_warning_required" ? uiText("nativeModeWarning") : error.message;
    await refreshSettingsPanels();
    return;
  }
  page.lastSettingsResponse = reply;
  status.textContent = uiText("settingsSaved");
  await refreshSettingsPanels();
  await refreshLogs();
}

// Where the focus goes back to: the element itself, or, when a rebuild of its
// list has replaced it, the button of the same action and id in that list.
function focusReturn(element) {
  const list = element?.parentElement?.closest("[id]");
  const { action, id } = element?.dataset ?? {};
  return () => {
    if (element?.isConnected) return element;
    return list?.isConnected && action ? findActionButton(list, action, id) : null;
  };
}

export function askConfirmation(message, acceptLabel) {
  settleConfirmation(false);
  return new Promise((resolve) => {
    page.pendingConfirmation = { resolve, focusBack: focusReturn(document.activeElement) };
    setText("confirmation-message", message);
    setText("confirmation-accept", acceptLabel);
    showDialog("confirmation-dialog");
    moveFocus(byId("confirmation-cancel"));
  });
}

export function settleConfirmation(answer) {
  const pending = page.pendingConfirmation;
  if (!isDialogShown("confirmation-dialog") && !pending) return;
  hideDialog("confirmation-dialog");
  page.pendingConfirmation = null;
  if (pending) {
    pending.resolve(answer);
    const back = pending.focusBack();
    if (back) moveFocus(back);
  }
}

export function attachFrameHandlers() {
  for (const tab of document.querySelectorAll("nav.tabs .tab")) {
    tab.addEventListener("click", () => chooseTab(tab.dataset.tab ?? "dashboard"));
  }
  document.querySelector("nav.tabs").addEventListener("keydown", onTabListKey);
  const dialog = byId("confirmation-dialog");
  byId("confirmation-cancel").addEventListener("click", () => settleConfirmation(false));
  byId("confirmation-accept").addEventListener("click", () => settleConfirmation(true));
  dialog.addEventListener("click", (event) => {
    if (event.target === dialog) settleConfirmation(false);
  });
}
