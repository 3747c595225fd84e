// Diagnostics: the agent's diagnostics summary in nine panels, repair
// actions, adapter tests, copy and export.
import { invoke } from "../channel.js";
import { formatRemaining } from "../format.js";
import { uiText } from "../locale.js";
import { copyToClipboardThenNote } from "../clipboard.js";
import { byId, ignore, setText } from "../dom.js";
import { refreshAll, refreshLogs, refreshSettingsPanels } from "../frame.js";
import { page } from "../state.js";

const onOff = (flag) => uiText(flag ? "enabled" : "disabled");
const orNone = (value) => (value === null || value === undefined ? uiText("none") : value);

export async function refreshDiagnostics() {
  let report;
  try {
    report = await invoke("diagnostics_summary");
  } catch {
    return;
  }
  page.lastDiagnostics = report;
  fillDiagnostics(report);
}

function fillDiagnostics(report) {
  const { server, discovery, pairing, trustedDevices, trustedDevice, permissions, adapter, settings, lifecycle } = report;
  const warnings = Array.isArray(report.warnings) ? report.warnings : [];

  setText("diagnostic-server-running", uiText(server.websocketRunning ? "running" : "stopped"));
  setText("diagnostic-server-host", server.host);
  setText("diagnostic-server-port", server.port);
  setText("diagnostic-server-clients", server.connectedClientCount);
  const start = byId("diagnostic-start-server");
  start.disabled = Boolean(server.websocketRunning);
  start.textContent = uiText(server.websocketRunning ? "serverAlreadyRunning" : "startWebSocketServer");
  setText("diagnostic-server-error", server.portConflict ? uiText("portConflictMessage") : server.errorMessage);

  setText("diagnostic-discovery-state", uiText(discovery.state));
  setText("diagnostic-discovery-type", discovery.serviceType);
  setText("diagnostic-discovery-name", discovery.serviceName);
  setText("diagnostic-discovery-enabled", onOff(discovery.enabled));
  setText(
    "diagnostic-txt-records",
    (discovery.txtRecords ?? []).map((record) => `${record.key}=${record.value}`).join("\n"),
  );

  setText("diagnostic-pairing-state", uiText(pairing.state));
  setText("diagnostic-pairing-enabled", onOff(pairing.enabled));
  setText("diagnostic-pairing-expiry", pairing.expired ? uiText("expired") : formatRemaining(pairing.expiresAt));

  setText("diagnostic-trusted-status", uiText(trustedDevice.status));
  setText("diagnostic-trusted-count", trustedDevices.count);
  setText("diagnostic-revoked-count", trustedDevices.revokedCount);
  setText("diagnostic-latest-device", orNone(trustedDevices.latestValidDevice));

  setText("diagnostic-adapter-status", adapter.status);
  setText(
    "diagnostic-permissions",
    [permissions.windowsInputPlaceholder, permissions.macosAccessibilityPlaceholder, permissions.localNetworkNote].join(
      " \u00b7 ",
    ),
  );
  setText(
    "diagnostic-permissions-note",
    uiText(adapter.permissionStatus === "required" ? "macosAccessibilityRequired" : "permissionsPlaceholder"),
  );

  setText("diagnostic-active-adapter", adapter.activeAdapter);
  setText("diagnostic-requested-adapter", uiText(adapter.requestedAdapterMode));
  setText("diagnostic-native-available", onOff(adapter.nativeAvailable));
  setText("diagnostic-permission-status", uiText(adapter.permissionStatus));
  setText("diagnostic-remote-input", onOff(adapter.remoteInputEnabled));
  setText("diagnostic-last-native-action", orNone(adapter.lastNativeAction));
  setText("diagnostic-last-native-error", orNone(adapter.lastNativeError));
  setText("diagnostic-pointer-received", adapter.pointerMoveReceived);
  setText("diagnostic-pointer-dropped", adapter.pointerMoveDropped);
  setText("diagnostic-keyboard-result", orNone(adapter.keyboardTextLastResult));
  setText("diagnostic-browser-result", orNone(adapter.browserActionLastResult));
  setText("diagnostic-launcher-result", orNone(adapter.launcherLastResult));
  const lastError = adapter.lastAdapterError;
  setText(
    "diagnostic-adapter-error",
    typeof lastError === "string" && lastError !== "" ? `${uiText("lastAdapterError")}: ${lastError}` : "",
  );

  setText("diagnostic-settings-mode", uiText(settings.adapterMode));
  setText("diagnostic-settings-remote-input", onOff(settings.remoteInputEnabled));
  setText("diagnostic-settings-discovery", onOff(settings.discoveryEnabled));
  setText("diagnostic-settings-autostart", onOff(settings.autostartEnabled));
  setText("diagnostic-settings-start-hidden", onOff(settings.startHidden));
  setText("diagnostic-settings-minimize-to-tray", onOff(settings.minimizeToTray));
  setText("diagnostic-settings-close-to-tray", onOff(settings.closeToTray));

  setText("diagnostic-lifecycle-mode", `${lifecycle.buildMode}/${lifecycle.launchMode}`);
  setText("diagnostic-app-version", lifecycle.appVersion);
  setText("diagnostic-cpu-arch", lifecycle.cpuArch);
  setText("diagnostic-bundle-id", lifecycle.bundleIdentifier);
  setText("diagnostic-build-channel", lifecycle.buildChannel);
  setText("diagnostic-single-instance", lifecycle.singleInstance);
  setText("diagnostic-app-data-path", lifecycle.appDataPath);
  setText("diagnostic-settings-path", lifecycle.settingsPath);
  setText("diagnostic-trusted-path", lifecycle.trustedDevicesPath);
  setText("diagnostic-port-conflict", onOff(lifecycle.portConflict));

  setText("diagnostic-warning-count", warnings.length);
  setText("diagnostic-warnings", warnings.length === 0 ? uiText("none") : warnings.join(", "));
}

function replyMessage(reply) {
  return typeof reply?.message === "string" ? reply.message : JSON.stringify(reply);
}

// The web view's own blocking confirmation box guards tests that click or type.
const confirmedTests = ["left_click", "keyboard_text"];

export async function runAdapterTest(action) {
  if (confirmedTests.includes(action) && !window.confirm(uiText("confirmNativeTest"))) return;
  let reply;
  try {
    reply = await invoke("test_adapter_action", { action });
  } catch (error) {
    reply = { ok: false, message: error.message };
  }
  setText("diagnostic-adapter-error", replyMessage(reply));
  await refreshSettingsPanels();
  await refreshDiagnostics();
  await refreshLogs();
}

export async function copyDiagnosticsToClipboard() {
  if (!page.lastDiagnostics) await refreshDiagnostics();
  if (!page.lastDiagnostics) return;
  const text = JSON.stringify(page.lastDiagnostics, null, 2);
  await copyToClipboardThenNote(text, "diagnosticsCopied", "diagnostic-copy-status", { alsoHostNote: true });
}

export async function saveDiagnosticsBundle() {
  let text;
  try {
    text = await invoke("export_diagnostics_bundle");
  } catch {
    text = "";
  }
  if (typeof text !== "string" || text === "") return;
  const address = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = address;
  link.download = `kelvaro-diagnostics-${Date.now()}.json`;
  link.click();
  URL.revokeObjectURL(address);
}

export function attachDiagnosticsHandlers() {
  const after = (command, ...then) => async () => {
    await invoke(command).catch(ignore);
    for (const step of then) await step();
  };
  const clicks = {
    "diagnostic-start-server": after("start_server", refreshDiagnostics),
    "diagnostic-refresh": refreshDiagnostics,
    "diagnostic-restart-discovery": after("restart_discovery", refreshDiagnostics),
    "diagnostic-regenerate-pairing": after("rotate_pairing_code", refreshAll, refreshDiagnostics),
    "open-accessibility-settings": after("open_accessibility_settings"),
    "copy-diagnostic-summary": copyDiagnosticsToClipboard,
    "export-diagnostic-bundle": saveDiagnosticsBundle,
  };
  for (const [id, handler] of Object.entries(clicks)) {
    byId(id).addEventListener("click", () => handler().catch(ignore));
  }
  for (const testButton of document.querySelectorAll("button[data-test-action]")) {
    testButton.addEventListener("click", () => runAdapterTest(testButton.dataset.testAction).catch(ignore));
  }
}
