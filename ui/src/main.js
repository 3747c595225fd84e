// Entry of the page script.
import "./style.css";
import { listen } from "./channel.js";
import { readLocalePreference, resolveLocale, setActiveLocale } from "./locale.js";
import { skeletonMarkup } from "./skeleton.js";
import { isDialogShown, keepFocusInDialog } from "./dialogs.js";
import { followInputKind, ignore } from "./dom.js";
import { attachFrameHandlers, chooseTab, refreshAll, selectTab, settleConfirmation, useScreens } from "./frame.js";
import { page } from "./state.js";
import {
  attachHomeHandlers,
  closeMobileAppDialog,
  drawAppStoreQr,
  fillDiscoveryStatus,
  fillServerStatus,
} from "./screens/home.js";
import { attachDeviceHandlers, refreshTrustedDevices } from "./screens/devices.js";
import { attachDiagnosticsHandlers, refreshDiagnostics } from "./screens/diagnostics.js";
import { attachSettingsHandlers, fillAdapterStatus, fillSettings, renderUpdateStatus } from "./screens/settings.js";
import { attachLogHandlers, refreshLogs } from "./screens/logs.js";

const refreshIntervalMs = 3000;

function onEscape(event) {
  if (event.key !== "Escape") return;
  if (isDialogShown("confirmation-dialog")) settleConfirmation(false);
  else if (isDialogShown("mobile-app-dialog")) closeMobileAppDialog();
}

async function startPage() {
  try {
    await drawAppStoreQr();
  } catch {
    // the dialog then shows no code
  }
  try {
    listen("kelvaro://open-tab", (tab) => chooseTab(tab));
  } catch {
    // the page then ignores the tray's tab requests
  }
  try {
    await refreshAll();
  } catch {
    // the next cycle starts afresh
  }
  // The remembered tab is only a default: a tab chosen while the first read
  // was under way stays.
  const lastTab = page.lastSettingsResponse?.settings?.lastSelectedTab;
  if (lastTab && !page.tabChosen) selectTab(lastTab);
}

function start() {
  const locale = resolveLocale(readLocalePreference(), navigator.language);
  setActiveLocale(locale);
  // Lets the browser pick the right glyph forms (Japanese, Korean or Chinese).
  document.documentElement.lang = locale;
  const root = document.getElementById("app");
  if (!root) throw new Error("App root was not found.");
  root.innerHTML = skeletonMarkup();
  useScreens({
    fillServerStatus,
    fillDiscoveryStatus,
    refreshTrustedDevices,
    fillSettings,
    fillAdapterStatus,
    renderUpdateStatus,
    refreshLogs,
    refreshDiagnostics,
  });
  attachFrameHandlers();
  attachHomeHandlers();
  attachDeviceHandlers();
  attachDiagnosticsHandlers();
  attachSettingsHandlers();
  attachLogHandlers();
  followInputKind();
  document.addEventListener("keydown", onEscape);
  document.addEventListener("keydown", keepFocusInDialog);
  startPage().catch(ignore);
  setInterval(() => refreshAll().catch(ignore), refreshIntervalMs);
}

start();
