// Home and Pair Phone: the pairing QR codes, code, countdown and connection
// details, the server and discovery panels, and the mobile-app dialog.
import { invoke } from "../channel.js";
import { formatPairingCode, formatRemaining } from "../format.js";
import { uiText } from "../locale.js";
import { drawQrCode } from "../qr.js";
import { appStoreUrl } from "../skeleton.js";
import { copyToClipboardThenNote } from "../clipboard.js";
import { hideDialog, showDialog } from "../dialogs.js";
import { byId, ignore, moveFocus, setText } from "../dom.js";
import { refreshAll, refreshDiscoveryStatus, refreshSettingsPanels } from "../frame.js";
import { page } from "../state.js";

const pairingQr = { dark: "#0f1417", light: "#eff7f4", margin: 1 };

function firstText(...values) {
  return values.find((value) => typeof value === "string" && value !== "") ?? "";
}

export async function fillServerStatus(status) {
  const runningWord = uiText(status.running ? "running" : "stopped");
  const pill = byId("server-state");
  pill.textContent = runningWord;
  pill.dataset.running = status.running ? "true" : "false";
  setText("server-status", runningWord);

  const start = byId("start-server");
  start.disabled = Boolean(status.running);
  start.textContent = uiText(status.running ? "serverAlreadyRunning" : "startServer");

  setText("server-host", status.host);
  setText("server-port", status.port);
  setText("bind-address", status.bindAddress);
  setText("client-count", status.connectedClientCount);
  setText("trusted-count", status.trustedDeviceCount);
  setText("pairing-state", uiText(status.pairingState));

  setText("simple-ready-note", status.portConflict ? uiText("simplePortConflict") : firstText(status.errorMessage));
  setText(
    "host-note",
    status.portConflict ? uiText("portConflictMessage") : firstText(status.errorMessage, status.hostNote),
  );

  setText("pairing-token", formatPairingCode(status.manualPairingCode));
  setText("home-manual-host", status.host);
  setText("manual-host", status.host);
  setText("home-manual-port", status.port);
  setText("manual-port", status.port);
  setText("pairing-code-status", uiText(status.pairingState));
  byId("pairing-payload").value = status.pairingPayloadText ?? "";

  const countdown =
    status.pairingState === "active" ? formatRemaining(status.pairingExpiresAt) : uiText(status.pairingState);
  setText("expires-in", countdown);
  setText("home-manual-expiry", countdown);

  const homeCode = byId("home-manual-code");
  homeCode.textContent = formatPairingCode(status.manualPairingCode);
  homeCode.title = status.manualPairingCode ?? "";

  await drawQrCode(byId("pairing-qr"), status.pairingPayloadText, { ...pairingQr, width: 220 });
  await drawQrCode(byId("home-pairing-qr"), status.pairingPayloadText, { ...pairingQr, width: 180 });
}

export function fillDiscoveryStatus(status) {
  const service = status.service ?? {};
  setText("discovery-status", uiText(status.state));
  setText("discovery-service-type", service.serviceType);
  setText("discovery-service-name", service.serviceName);
  setText("discovery-host", service.host);
  setText("discovery-port", service.port);
  setText("discovery-pairing", service.pairing);
  setText("discovery-platform", service.platform);
  byId("discovery-enabled").checked = Boolean(status.enabled);
  setText("discovery-error", status.errorMessage ? `${uiText("discoveryError")}: ${status.errorMessage}` : "");
}

export function drawAppStoreQr() {
  return drawQrCode(byId("app-store-qr"), appStoreUrl, { width: 132, margin: 1, dark: "#0f1417", light: "#f7faf8" });
}

export function openMobileAppDialog() {
  showDialog("mobile-app-dialog");
  setText("store-copy-status", "");
  moveFocus(byId("close-mobile-download"));
}

export function closeMobileAppDialog() {
  hideDialog("mobile-app-dialog");
  moveFocus(byId("open-mobile-download"));
}

export function attachHomeHandlers() {
  byId("open-mobile-download").addEventListener("click", openMobileAppDialog);
  byId("close-mobile-download").addEventListener("click", closeMobileAppDialog);
  const dialog = byId("mobile-app-dialog");
  dialog.addEventListener("click", (event) => {
    if (event.target === dialog) closeMobileAppDialog();
  });
  byId("copy-app-store-link").addEventListener("click", () =>
    copyToClipboardThenNote(appStoreUrl, "linkCopied", "store-copy-status"),
  );
  byId("start-server").addEventListener("click", async () => {
    await invoke("start_server").catch(ignore);
    await refreshAll();
  });
  byId("refresh").addEventListener("click", () => refreshAll().catch(ignore));
  const discoveryToggle = byId("discovery-enabled");
  discoveryToggle.addEventListener("change", async () => {
    await invoke("set_discovery_enabled", { enabled: discoveryToggle.checked }).catch(ignore);
    await refreshDiscoveryStatus();
    await refreshSettingsPanels();
  });
  byId("restart-discovery").addEventListener("click", async () => {
    await invoke("restart_discovery").catch(ignore);
    await refreshDiscoveryStatus();
  });
  byId("rotate-token").addEventListener("click", async () => {
    await invoke("rotate_pairing_code").catch(ignore);
    await refreshAll();
  });
  byId("copy-payload").addEventListener("click", () => {
    if (!page.lastServerStatus) return;
    copyToClipboardThenNote(page.lastServerStatus.pairingPayloadText, "copied", "pairing-copy-status", { alsoHostNote: true });
  });
}
