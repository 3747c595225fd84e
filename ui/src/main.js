// Entry of the page script.
import "./style.css";
import { listen } from "./channel.js";
import { readLocalePreference, resolveLocale, setActiveLocale } from "./locale.js";
import { skeletonMarkup } from "./skeleton.js";
import { attachFrameHandlers, byId, ignore, page, refreshAll, selectTab, settleConfirmation } from "./frame.js";
import { attachHomeHandlers, closeMobileAppDialog, drawAppStoreQr } from "./screens/home.js";
import { attachDeviceHandlers } from "./screens/devices.js";
import { attachDiagnosticsHandlers } from "./screens/diagnostics.js";
import { attachSettingsHandlers } from "./screens/settings.js";
import { attachLogHandlers } from "./screens/logs.js";

const refreshIntervalMs = 3000;

function onEscape(event) {
  if (event.key !== "Escape") return;
  if (!byId("confirmation-dialog").hidden) settleConfirmation(false);
  else if (!byId("mobile-app-dialog").hidden) closeMobileAppDialog();
}

async function startPage() {
  try {
    await drawAppStoreQr();
  } catch {
    // the dialog then shows no code
  }
  try {
    listen("kelvaro://open-tab", (tab) => selectTab(tab));
  } catch {
    // the page then ignores the tray's tab requests
  }
  try {
    await refreshAll();
  } catch {
    // the next cycle starts afresh
  }
  const lastTab = page.lastSettingsResponse?.settings?.lastSelectedTab;
  if (lastTab) selectTab(lastTab);
}

function start() {
  const locale = resolveLocale(readLocalePreference(), navigator.language);
  setActiveLocale(locale);
  // Lets the browser pick the right glyph forms (Japanese, Korean or Chinese).
  document.documentElement.lang = locale;
  const root = document.getElementById("app");
  if (!root) throw new Error("App root was not found.");
  root.innerHTML = skeletonMarkup();
  attachFrameHandlers();
  attachHomeHandlers();
  attachDeviceHandlers();
  attachDiagnosticsHandlers();
  attachSettingsHandlers();
  attachLogHandlers();
  document.addEventListener("keydown", onEscape);
  startPage().catch(ignore);
  setInterval(() => refreshAll().catch(ignore), refreshIntervalMs);
}

start();
