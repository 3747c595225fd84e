// The document skeleton, written once at start with the active language's
// texts. Table texts are plain text, so they are escaped like any other.
import { escapeHtml } from "./format.js";
import { uiText } from "./locale.js";

export const appStoreUrl = "https://apps.apple.com/app/kelvaro-remote/id0000000000";

const t = (key) => escapeHtml(uiText(key));

export const tabs = [
  ["dashboard", "home", ""],
  ["pairing", "pairPhone", " simple-hidden"],
  ["devices", "phones", " simple-hidden"],
  ["diagnostics", "diagnostics", " advanced-only"],
  ["settings", "settings", ""],
  ["logs", "logs", " advanced-only"],
];

// A label over a value element.
function cell(labelKey, id, extraClass = "", valueTag = "strong") {
  const classAttr = extraClass ? ` class="${extraClass}"` : "";
  return `<div${classAttr}><span>${t(labelKey)}</span><${valueTag} id="${id}"></${valueTag}></div>`;
}

function header(labelKey, valueId, role) {
  const roleAttr = role ? ` role="${role}"` : "";
  const value = valueId ? `<strong id="${valueId}"${roleAttr}></strong>` : "";
  return `<div class="panel-row"><span>${t(labelKey)}</span>${value}</div>`;
}

function toggle(id, labelKey, extraClass = "") {
  return `<label class="toggle-row${extraClass}"><input type="checkbox" id="${id}"><span>${t(labelKey)}</span></label>`;
}

function button(id, labelKey, extra = "") {
  return `<button type="button" id="${id}"${extra}>${t(labelKey)}</button>`;
}

// A copy action's confirmation, shown and announced on the screen it was
// used on; emptied when the person moves to another screen.
function copyStatus(id) {
  return `<p id="${id}" class="note copy-status" role="status"></p>`;
}

function options(choices) {
  return choices.map(([value, key]) => `<option value="${value}">${t(key)}</option>`).join("");
}

function steps(withDownload) {
  const download = withDownload
    ? ` <button type="button" id="open-mobile-download" class="mobile-download-trigger"><span aria-hidden="true">↓</span>${t("getMobileApp")}</button>`
    : "";
  return `<ol class="simple-instructions"><li>${t("pairStepOpenPhone")}${download}</li><li>${t("pairStepConnect")}</li><li>${t("pairStepScan")}</li></ol>`;
}

function homeView() {
  return `
<div class="panel simple-home simple-pairing-home">
  <div class="simple-hero-copy">
    <p class="hero-kicker">${t("quickSetup")}</p>
    <h2>${t("connectPhoneTitle")}</h2>
    <p class="hero-summary">${t("connectPhoneBody")}</p>
    <p id="simple-ready-note" class="note"></p>
    ${steps(true)}
    <p class="discoverable-note"><span class="dot" aria-hidden="true"></span>${t("computerDiscoverable")}</p>
  </div>
  <div class="home-qr-wrap">
    <div class="home-qr-card"><canvas id="home-pairing-qr" role="img" aria-label="${t("qrCode")}"></canvas></div>
    <p class="note home-qr-note">${t("scanQrHint")}</p>
  </div>
  <div class="quick-manual-bar">
    <div class="quick-manual-heading"><strong>${t("manualConnection")}</strong><span>${t("expiresIn")}: <strong id="home-manual-expiry"></strong></span></div>
    <div class="quick-manual-value"><small>IP</small><span id="home-manual-host"></span></div>
    <div class="quick-manual-value"><small>${t("port")}</small><span id="home-manual-port"></span></div>
    <div class="quick-manual-value quick-manual-code"><small>${t("pairingCode")}</small><code id="home-manual-code"></code></div>
  </div>
</div>
<div class="panel advanced-only">
  ${header("server", "server-status")}
  <div class="metric-grid">
    ${cell("host", "server-host")}${cell("port", "server-port")}${cell("bindAddress", "bind-address")}
    ${cell("connectedClients", "client-count")}${cell("trustedDevices", "trusted-count")}${cell("pairingState", "pairing-state")}
  </div>
  <p id="host-note" class="note" role="status"></p>
  <div class="actions"><button type="button" id="start-server">${t("startServer")}</button>${button("refresh", "refresh")}</div>
</div>
<div class="panel discovery-panel advanced-only">
  ${header("lanDiscovery", "discovery-status")}
  <div class="metric-grid">
    ${cell("serviceType", "discovery-service-type")}${cell("advertisedName", "discovery-service-name")}${cell("host", "discovery-host")}
    ${cell("port", "discovery-port")}${cell("pairingState", "discovery-pairing")}${cell("platform", "discovery-platform")}
  </div>
  <p id="discovery-error" class="note"></p>
  ${toggle("discovery-enabled", "discoveryEnabled")}
  <div class="actions">${button("restart-discovery", "restartDiscovery")}</div>
</div>`;
}

function pairingView() {
  return `
<div class="panel pairing-layout">
  <div class="qr-column"><canvas id="pairing-qr" role="img" aria-label="${t("qrCode")}"></canvas></div>
  <div class="pairing-details">
    <h2>${t("pairYourPhone")}</h2>
    ${steps(false)}
    ${header("pairingCode", "pairing-code-status")}
    <p class="note">${t("pairingCodeExpires")}</p>
    <div id="expires-in" class="countdown"></div>
    <div class="actions">${button("rotate-token", "regeneratePairingCode")}</div>
    <p class="note">${t("pairingDiscoveryNote")}</p>
    <details>
      <summary>${t("showManualConnectionDetails")}</summary>
      <div class="manual-grid">${cell("host", "manual-host")}${cell("port", "manual-port")}${cell("pairingCode", "pairing-token", "", "code")}</div>
    </details>
    <details class="advanced-only">
      <summary>${t("debugPayload")}</summary>
      <div class="actions">${button("copy-payload", "copyPairingPayload")}</div>
      ${copyStatus("pairing-copy-status")}
      <textarea id="pairing-payload" readonly spellcheck="false" aria-label="${t("debugPayload")}"></textarea>
    </details>
  </div>
</div>`;
}

function devicesView() {
  return `
<div class="panel">
  <div class="panel-row"><span>${t("trustedDevices")}</span>${button("refresh-devices", "refresh")}</div>
  <div id="device-list" class="device-list"></div>
</div>`;
}

function diagnosticsView() {
  return `
<div class="panel">
  ${header("websocketServer", "diagnostic-server-running")}
  <div class="metric-grid">${cell("host", "diagnostic-server-host")}${cell("port", "diagnostic-server-port")}${cell("connectedClients", "diagnostic-server-clients")}</div>
  <p id="diagnostic-server-error" class="note"></p>
  <div class="actions">${button("diagnostic-start-server", "startWebSocketServer")}${button("diagnostic-refresh", "runDiagnostics")}</div>
</div>
<div class="panel">
  ${header("lanDiscovery", "diagnostic-discovery-state")}
  <div class="metric-grid">${cell("serviceType", "diagnostic-discovery-type")}${cell("advertisedName", "diagnostic-discovery-name")}${cell("status", "diagnostic-discovery-enabled")}</div>
  <details><summary>${t("txtRecordsPreview")}</summary><pre id="diagnostic-txt-records" class="diagnostic-pre" tabindex="0"></pre></details>
  <div class="actions">${button("diagnostic-restart-discovery", "restartDiscovery")}</div>
</div>
<div class="panel">
  ${header("pairingStatus", "diagnostic-pairing-state")}
  <div class="metric-grid">${cell("status", "diagnostic-pairing-enabled")}${cell("expiresIn", "diagnostic-pairing-expiry")}</div>
  <div class="actions">${button("diagnostic-regenerate-pairing", "regeneratePairingCodeShort")}</div>
</div>
<div class="panel">
  ${header("trustedDeviceSummary", "diagnostic-trusted-status")}
  <div class="metric-grid">${cell("trustedDevices", "diagnostic-trusted-count")}${cell("revoked", "diagnostic-revoked-count")}${cell("latestValidDevice", "diagnostic-latest-device")}</div>
</div>
<div class="panel">
  ${header("permissions", "diagnostic-adapter-status")}
  <p id="diagnostic-permissions" class="note"></p>
  <p id="diagnostic-permissions-note" class="note">${t("permissionsPlaceholder")}</p>
  <div class="actions">${button("open-accessibility-settings", "openAccessibilitySettings")}</div>
</div>
<div class="panel">
  ${header("nativeControl", "diagnostic-active-adapter")}
  <div class="metric-grid">
    ${cell("requestedAdapterMode", "diagnostic-requested-adapter")}${cell("nativeAvailable", "diagnostic-native-available")}
    ${cell("permissionStatus", "diagnostic-permission-status")}${cell("remoteInput", "diagnostic-remote-input")}
    ${cell("lastNativeAction", "diagnostic-last-native-action")}${cell("lastNativeError", "diagnostic-last-native-error")}
    ${cell("pointerMovesReceived", "diagnostic-pointer-received")}${cell("pointerMovesDropped", "diagnostic-pointer-dropped")}
    ${cell("keyboardTextLastResult", "diagnostic-keyboard-result")}${cell("browserActionLastResult", "diagnostic-browser-result")}
    ${cell("launcherLastResult", "diagnostic-launcher-result")}
  </div>
  <p id="diagnostic-adapter-error" class="note" role="status"></p>
  <div class="actions internal-qa-only">
    <button type="button" data-test-action="mouse_move">${t("testMouseMove")}</button><button type="button" data-test-action="left_click">${t("testLeftClick")}</button><button type="button" data-test-action="keyboard_text">${t("testKeyboardText")}</button><button type="button" data-test-action="browser_refresh">${t("testBrowserRefresh")}</button>
  </div>
</div>
<div class="panel">
  ${header("desktopSettings", "diagnostic-settings-mode")}
  <div class="metric-grid">
    ${cell("remoteInput", "diagnostic-settings-remote-input")}${cell("lanDiscovery", "diagnostic-settings-discovery")}${cell("launchAtStartup", "diagnostic-settings-autostart")}
    ${cell("startHidden", "diagnostic-settings-start-hidden")}${cell("minimizeToTray", "diagnostic-settings-minimize-to-tray")}${cell("closeToTray", "diagnostic-settings-close-to-tray")}
  </div>
</div>
<div class="panel internal-qa-only">
  ${header("installedApp", "diagnostic-lifecycle-mode")}
  <div class="metric-grid">
    ${cell("appVersion", "diagnostic-app-version")}${cell("cpuArchitecture", "diagnostic-cpu-arch")}${cell("bundleIdentifier", "diagnostic-bundle-id")}
    ${cell("buildChannel", "diagnostic-build-channel")}${cell("singleInstance", "diagnostic-single-instance")}${cell("appDataPath", "diagnostic-app-data-path")}
    ${cell("settingsPath", "diagnostic-settings-path")}${cell("trustedDevicesPath", "diagnostic-trusted-path")}${cell("portConflict", "diagnostic-port-conflict")}
  </div>
</div>
<div class="panel">
  ${header("troubleshooting", "diagnostic-warning-count")}
  <ul class="diagnostic-list"><li>${t("sameWifi")}</li><li>${t("firewall")}</li><li>${t("vpn")}</li><li>${t("mdnsMulticast")}</li><li>${t("expiredPairingCode")}</li></ul>
  <p id="diagnostic-warnings" class="note"></p>
  <div class="actions">${button("copy-diagnostic-summary", "copyDiagnosticSummary")}${button("export-diagnostic-bundle", "exportDiagnosticBundle")}</div>
  ${copyStatus("diagnostic-copy-status")}
</div>`;
}

export const languageChoices = [
  ["system", "systemLanguage"],
  ["en", "english"],
  ["tr", "turkish"],
  ["de", "german"],
  ["es", "spanish"],
  ["fr", "french"],
  ["pt-BR", "portugueseBrazil"],
  ["it", "italian"],
  ["ja", "japanese"],
  ["ko", "korean"],
  ["zh-Hans", "simplifiedChinese"],
  ["id", "indonesian"],
];

function settingsView() {
  return `
<div class="panel">
  ${header("appearance")}
  <p class="note">${t("languageBody")}</p>
  <div class="filter-row"><label class="field"><span>${t("language")}</span><select id="language-select">${options(languageChoices)}</select></label></div>
</div>
<div class="panel">
  ${header("general", "settings-save-status", "status")}
  <div class="settings-grid">
    ${toggle("show-technical-tools", "showTechnicalTools")}${toggle("launch-at-startup", "launchAtStartup")}${toggle("auto-update-enabled", "automaticUpdates")}
    ${toggle("start-hidden", "startHidden", " advanced-only")}${toggle("minimize-to-tray", "minimizeToTray", " advanced-only")}${toggle("close-to-tray", "closeToTray", " advanced-only")}
  </div>
  <p id="settings-autostart-status" class="note"></p>
</div>
<div class="panel advanced-only">
  ${header("updates", "settings-update-status")}
  <div class="metric-grid">
    ${cell("currentVersion", "settings-update-current-version")}${cell("availableVersion", "settings-update-available-version")}
    ${cell("lastChecked", "settings-update-last-checked")}${cell("updaterEndpoint", "settings-update-endpoint", "internal-qa-only")}
  </div>
  <p id="settings-update-message" class="note" role="status"></p>
  <div class="actions">${button("check-for-updates", "checkForUpdates")}${button("install-update", "installUpdate")}</div>
</div>
<div class="panel">
  ${header("remoteControl", "settings-active-adapter")}
  <p id="settings-permission-friendly" class="note"></p>
  <div class="filter-row internal-qa-only"><label class="field"><span>${t("adapterMode")}</span><select id="adapter-mode-select">${options([["mock", "mockAdapter"], ["native", "nativeAdapter"]])}</select></label></div>
  ${toggle("remote-input-enabled", "remoteInputEnabled")}
  <div class="metric-grid">
    ${cell("permissionStatus", "settings-permission-status")}${cell("nativeAvailable", "settings-native-available", "advanced-only")}${cell("lastAdapterError", "settings-last-adapter-error", "advanced-only")}
  </div>
  <div class="actions">${button("disable-remote-input", "panicStop")}${button("settings-open-accessibility", "openAccessibilitySettings")}</div>
</div>
<div class="panel">
  ${header("network", "settings-discovery-status")}
  ${toggle("settings-discovery-enabled", "allowPhonesOnWifi")}
  <div class="filter-row advanced-only">
    <label class="field wide-field"><span>${t("serviceName")}</span><input type="text" id="service-name-override" placeholder="${t("serviceNamePlaceholder")}" spellcheck="false"></label>
    ${button("settings-restart-discovery", "restartDiscovery")}
  </div>
  <div class="actions">${button("settings-open-local-network", "openLocalNetworkSettings")}</div>
</div>
<div class="panel advanced-only">
  ${header("server", "settings-server-port")}
  <p class="note">${t("futurePortNote")}</p>
</div>
<div class="panel advanced-only">
  <div class="panel-row"><span>${t("reset")}</span>${button("reset-desktop-settings", "resetSettings")}</div>
  <p class="note">${t("resetSettingsNote")}</p>
</div>`;
}

export const logCategories = ["all", "websocket", "pairing", "auth", "discovery", "diagnostics", "adapter", "settings", "system"];
export const logSeverities = ["all", "info", "warning", "error"];

function logsView() {
  const choices = (words) => options(words.map((word) => [word, word]));
  return `
<div class="panel">
  <div class="panel-row"><span>${t("logs")}</span>${button("refresh-logs", "refresh")}</div>
  <div class="filter-row">
    <label class="field"><span>${t("category")}</span><select id="log-category-filter">${choices(logCategories)}</select></label>
    <label class="field"><span>${t("severity")}</span><select id="log-severity-filter">${choices(logSeverities)}</select></label>
    ${button("copy-logs", "copyLogs")}${button("clear-logs", "clearLogs")}
  </div>
  ${copyStatus("logs-copy-status")}
  <ol id="log-list" class="log-list" tabindex="0" aria-label="${t("logs")}"></ol>
</div>`;
}

function mobileAppDialog() {
  return `
<div id="mobile-app-dialog" class="dialog-backdrop" hidden>
  <section class="mobile-app-dialog" role="dialog" aria-modal="true" aria-labelledby="mobile-app-dialog-title" aria-describedby="mobile-app-dialog-body">
    <div class="dialog-header">
      <div><p class="hero-kicker">${t("mobileApp")}</p><h2 id="mobile-app-dialog-title">${t("mobileAppDialogTitle")}</h2></div>
      <button type="button" id="close-mobile-download" class="dialog-close" aria-label="${t("close")}"><span aria-hidden="true">×</span></button>
    </div>
    <p id="mobile-app-dialog-body" class="dialog-summary">${t("mobileAppDialogBody")}</p>
    <div class="store-option store-option-live">
      <div class="store-qr-card"><canvas id="app-store-qr" role="img" aria-label="${t("appStoreQrCode")}"></canvas></div>
      <div class="store-option-copy">
        <div class="store-option-heading"><strong>${t("iphoneAndIpad")}</strong><span class="availability-badge">${t("availableNow")}</span></div>
        <p>${t("appStoreScanHint")}</p>
        <div class="store-actions">
          <a class="store-primary-action" href="${escapeHtml(appStoreUrl)}" target="_blank" rel="noopener noreferrer">${t("openAppStore")} <span aria-hidden="true">↗</span></a>
          <button type="button" id="copy-app-store-link" class="store-secondary-action">${t("copyLink")}</button>
        </div>
      </div>
    </div>
    <div class="store-option store-option-pending" role="group" aria-label="${t("googlePlayComingSoon")}">
      <span class="store-platform-mark" aria-hidden="true">A</span>
      <div class="store-option-copy">
        <div class="store-option-heading"><strong>Android</strong><span class="pending-badge">${t("comingSoon")}</span></div>
        <p>${t("googlePlayPreparing")}</p>
      </div>
    </div>
    <p class="external-link-note">${t("externalLinkNote")}</p>
    <p id="store-copy-status" class="store-copy-status" role="status" aria-live="polite"></p>
  </section>
</div>`;
}

function confirmationDialog() {
  return `
<div id="confirmation-dialog" class="dialog-backdrop" hidden>
  <section class="confirmation-dialog" role="dialog" aria-modal="true" aria-labelledby="confirmation-message" aria-describedby="confirmation-message">
    <p id="confirmation-message" class="dialog-summary"></p>
    <div class="confirmation-actions">${button("confirmation-cancel", "close")}<button type="button" id="confirmation-accept" class="danger-action"></button></div>
  </section>
</div>`;
}

const views = {
  dashboard: homeView,
  pairing: pairingView,
  devices: devicesView,
  diagnostics: diagnosticsView,
  settings: settingsView,
  logs: logsView,
};

export function skeletonMarkup() {
  const tabButtons = tabs
    .map(([id, key, classes], index) => {
      const active = index === 0 ? " is-active" : "";
      const selected = index === 0 ? ` aria-selected="true" tabindex="0"` : ` aria-selected="false" tabindex="-1"`;
      return `<button type="button" class="tab${classes}${active}" data-tab="${id}" role="tab" id="tab-${id}" aria-controls="${id}"${selected}>${t(key)}</button>`;
    })
    .join("");
  const viewSections = tabs
    .map(
      ([id], index) =>
        `<section class="view${index === 0 ? " is-active" : ""}" id="${id}" role="tabpanel" aria-labelledby="tab-${id}">${views[id]()}</section>`,
    )
    .join("");
  return `
<section class="shell">
  <header class="masthead">
    <div class="brand-lockup">
      <img src="/kelvaro-icon.png" alt="">
      <div><h1>Kelvaro</h1><p>${t("kelvaroReady")}</p></div>
    </div>
    <span id="server-state" class="status-pill"></span>
  </header>
  <nav class="tabs" role="tablist" aria-label="Kelvaro sections">${tabButtons}</nav>
  ${viewSections}
</section>
${mobileAppDialog()}
${confirmationDialog()}`;
}
