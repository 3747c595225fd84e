// The frame every screen lives in: page state, tabs, the user-experience
// mode, the refresh cycle, the pairing timer, the settings save path and the
// confirmation dialog.
import { invoke } from "./channel.js";
import { uiText } from "./locale.js";
import { fillServerStatus, fillDiscoveryStatus, placeholderServerStatus, placeholderDiscoveryStatus } from "./screens/home.js";
import { refreshTrustedDevices } from "./screens/devices.js";
import { refreshDiagnostics } from "./screens/diagnostics.js";
import { fillSettings, fillAdapterStatus, renderUpdateStatus } from "./screens/settings.js";
import { refreshLogs } from "./screens/logs.js";

export const tabIds = ["dashboard", "pairing", "devices", "diagnostics", "settings", "logs"];
const refusedInSimpleMode = ["pairing", "diagnostics", "logs"];

export const page = {
  lastServerStatus: null,
  lastSettingsResponse: null,
  lastDiagnostics: null,
  logEntries: [],
  lastReportedTab: "",
  pairingRefreshTimer: null,
  pendingConfirmation: null,
};

export const byId = (id) => document.getElementById(id);
export const ignore = () => {};

export function setText(id, value) {
  byId(id).textContent = value === null || value === undefined ? "" : String(value);
}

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
  }
  for (const view of document.querySelectorAll("section.view")) {
    view.classList.toggle("is-active", view.id === id);
  }
  if (id === "diagnostics") refreshDiagnostics().catch(ignore);
  if (id === "settings") refreshSettingsPanels().catch(ignore);
  if (id !== page.lastReportedTab) {
    page.lastReportedTab = id;
    invoke("set_last_selected_tab", { tab: id }).catch(ignore);
  }
}

export function applyUxMode(mode) {
  document.body.dataset.uxMode = mode;
  document.body.dataset.activeTab = activeViewId();
  const technical = byId("show-technical-tools");
  technical.checked = mode !== "simple";
  technical.disabled = mode === "internalQa";
  if (!isTabAllowed(activeViewId())) selectTab("dashboard");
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
  await fillServerStatus(status);
  schedulePairingRefresh(status);
}

export async function refreshDiscoveryStatus() {
  let status;
  try {
    status = await invoke("discovery_status");
  } catch {
    status = placeholderDiscoveryStatus();
  }
  fillDiscoveryStatus(status);
}

async function readOrNothing(cmd) {
  try {
    return await invoke(cmd);
  } catch {
    return null;
  }
}

export async function refreshSettingsPanels() {
  const settings = await readOrNothing("desktop_settings");
  const adapter = await readOrNothing("adapter_status");
  const update = await readOrNothing("update_status");
  if (settings) {
    page.lastSettingsResponse = settings;
    fillSettings(settings);
    applyUxMode(settings.settings.userExperienceMode);
  }
  if (update) renderUpdateStatus(update);
  if (adapter) fillAdapterStatus(adapter);
}

// The longest delay a browser timer takes without firing at once.
const longestTimerDelay = 2147483647;

export function schedulePairingRefresh(status) {
  clearTimeout(page.pairingRefreshTimer);
  const delay =
    status.pairingState === "active" ? Math.max(500, Number(status.pairingExpiresAt) - Date.now() + 250) : 500;
  page.pairingRefreshTimer = setTimeout(
    () => {
      page.pairingRefreshTimer = null;
      (async () => {
        await refreshServerStatus();
        await refreshDiscoveryStatus();
        if (activeViewId() === "diagnostics") await refreshDiagnostics();
      })().catch(ignore);
    },
    Math.min(delay, longestTimerDelay),
  );
}

export async function saveSettingsPatch(patch) {
  const status = byId("settings-save-status");
  let reply;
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

export function askConfirmation(message, acceptLabel) {
  settleConfirmation(false);
  return new Promise((resolve) => {
    page.pendingConfirmation = { resolve, focus: document.activeElement };
    setText("confirmation-message", message);
    setText("confirmation-accept", acceptLabel);
    byId("confirmation-dialog").hidden = false;
    document.body.classList.add("dialog-open");
    byId("confirmation-cancel").focus();
  });
}

export function settleConfirmation(answer) {
  const dialog = byId("confirmation-dialog");
  const pending = page.pendingConfirmation;
  if (dialog.hidden && !pending) return;
  dialog.hidden = true;
  if (byId("mobile-app-dialog").hidden) document.body.classList.remove("dialog-open");
  page.pendingConfirmation = null;
  if (pending) {
    pending.resolve(answer);
    pending.focus?.focus?.();
  }
}

export function attachFrameHandlers() {
  for (const tab of document.querySelectorAll("nav.tabs .tab")) {
    tab.addEventListener("click", () => selectTab(tab.dataset.tab ?? "dashboard"));
  }
  const dialog = byId("confirmation-dialog");
  byId("confirmation-cancel").addEventListener("click", () => settleConfirmation(false));
  byId("confirmation-accept").addEventListener("click", () => settleConfirmation(true));
  dialog.addEventListener("click", (event) => {
    if (event.target === dialog) settleConfirmation(false);
  });
}
