// Settings: language, general switches, updates, remote control, network,
// server port and reset. Every change goes through the one save path as a
// patch holding only the changed control's key.
import { invoke } from "../channel.js";
import { formatTimestamp } from "../format.js";
import { readLocalePreference, saveLocalePreference, uiText } from "../locale.js";
import { byId, ignore, setText } from "../dom.js";
import {
  applyUxMode,
  refreshAll,
  refreshDiagnostics,
  refreshDiscoveryStatus,
  refreshSettingsPanels,
  saveSettingsPatch,
  settingsChanging,
} from "../frame.js";
import { page } from "../state.js";

const onOff = (flag) => uiText(flag ? "enabled" : "disabled");

// Switch id -> settings key.
const switches = {
  "launch-at-startup": "autostartEnabled",
  "auto-update-enabled": "autoUpdateEnabled",
  "start-hidden": "startHidden",
  "minimize-to-tray": "minimizeToTray",
  "close-to-tray": "closeToTray",
  "remote-input-enabled": "remoteInputEnabled",
  "settings-discovery-enabled": "discoveryEnabled",
};

export function fillSettings(response) {
  const { settings, autostart } = response;
  const technical = byId("show-technical-tools");
  technical.checked = settings.userExperienceMode !== "simple";
  technical.disabled = settings.userExperienceMode === "internalQa";
  for (const [id, key] of Object.entries(switches)) byId(id).checked = Boolean(settings[key]);
  byId("adapter-mode-select").value = settings.adapterMode;
  // The 3-second refresh must not wipe out a name the user is still typing;
  // the stored value shows again once the field loses the focus.
  const serviceName = byId("service-name-override");
  if (document.activeElement !== serviceName) serviceName.value = settings.serviceNameOverride ?? "";
  setText("settings-server-port", settings.serverPort);
  setText("settings-discovery-status", uiText(settings.discoveryEnabled ? "discoveryEnabledStatus" : "discoveryDisabledStatus"));
  const autostartError = autostart?.errorMessage;
  setText(
    "settings-autostart-status",
    typeof autostartError === "string" && autostartError !== ""
      ? `${uiText("couldNotEnableAutostart")}: ${autostartError}`
      : uiText(autostart?.enabled ? "autostartEnabled" : "autostartDisabled"),
  );
}

export function renderUpdateStatus(update) {
  let header = update.status;
  if (update.updateAvailable === true) header = uiText("updateAvailable");
  else if (update.status === "up_to_date") header = uiText("upToDate");
  setText("settings-update-status", header);
  setText("settings-update-current-version", update.currentVersion);
  setText("settings-update-available-version", update.availableVersion ?? uiText("none"));
  setText(
    "settings-update-last-checked",
    update.lastCheckedAt === null || update.lastCheckedAt === undefined
      ? uiText("none")
      : formatTimestamp(update.lastCheckedAt),
  );
  setText("settings-update-endpoint", update.endpoint);
  setText("settings-update-message", update.errorMessage);
}

export function fillAdapterStatus(adapter) {
  const mode = page.lastSettingsResponse?.settings?.userExperienceMode;
  setText(
    "settings-active-adapter",
    mode === "simple" ? onOff(byId("remote-input-enabled").checked) : adapter.activeAdapter,
  );
  setText("settings-permission-status", uiText(adapter.permissionStatus));
  setText("settings-permission-friendly", adapter.permissionStatus === "required" ? uiText("permissionNeededFriendly") : "");
  setText("settings-native-available", onOff(adapter.nativeAvailable));
  setText("settings-last-adapter-error", adapter.lastAdapterError ?? uiText("none"));
}

async function changeAdapterMode(select) {
  const held = page.lastSettingsResponse?.settings;
  const chosen = select.value;
  if (chosen === "native" && held?.nativeModeWarningAccepted !== true) {
    if (!window.confirm(uiText("nativeModeWarning"))) {
      select.value = held?.adapterMode ?? "mock";
      return;
    }
  }
  let patch;
  if (chosen === "native") patch = { adapterMode: "native", nativeModeWarningAccepted: true };
  else if (held) patch = { adapterMode: "mock", nativeModeWarningAccepted: held.nativeModeWarningAccepted };
  else patch = { adapterMode: "mock" };
  await saveSettingsPatch(patch);
  await refreshDiagnostics();
}

async function checkForUpdates() {
  setText("settings-update-message", uiText("updateStatus"));
  let result;
  try {
    result = await invoke("check_for_updates");
  } catch (error) {
    result = { ok: false, message: error.message };
  }
  let text;
  if (result.ok && result.updateAvailable) text = `${uiText("updateAvailable")}: ${result.availableVersion ?? ""}`;
  else if (result.ok) text = uiText("upToDate");
  else text = `${uiText("updateCheckFailed")}: ${result.message}`;
  setText("settings-update-message", text);
  await refreshSettingsPanels();
}

async function installUpdate() {
  setText("settings-update-message", uiText("installUpdate"));
  let result;
  try {
    result = await invoke("install_available_update");
  } catch (error) {
    result = { ok: false, installed: false, message: error.message };
  }
  setText("settings-update-message", result.message);
  await refreshSettingsPanels();
}

async function resetSettings() {
  if (!window.confirm(uiText("settingsResetConfirm"))) return;
  settingsChanging();
  try {
    page.lastSettingsResponse = await invoke("reset_desktop_settings");
    setText("settings-save-status", uiText("settingsReset"));
  } catch (error) {
    setText("settings-save-status", error.message);
  }
  await refreshAll();
}

async function changeTechnicalTools(checkbox) {
  const mode = checkbox.checked ? "advanced" : "simple";
  await saveSettingsPatch({ userExperienceMode: mode });
  applyUxMode(mode);
}

async function commitServiceName(field) {
  const name = field.value.trim();
  await saveSettingsPatch({ serviceNameOverride: name === "" ? null : name });
  await refreshDiscoveryStatus();
}

export function attachSettingsHandlers() {
  const run = (handler) => () => handler().catch(ignore);

  const language = byId("language-select");
  language.value = readLocalePreference();
  language.addEventListener("change", () => {
    saveLocalePreference(language.value);
    window.location.reload();
  });

  const technical = byId("show-technical-tools");
  technical.addEventListener("change", run(() => changeTechnicalTools(technical)));

  const afterSave = {
    "remote-input-enabled": refreshDiagnostics,
    "settings-discovery-enabled": refreshDiscoveryStatus,
  };
  for (const [id, key] of Object.entries(switches)) {
    const control = byId(id);
    control.addEventListener(
      "change",
      run(async () => {
        await saveSettingsPatch({ [key]: control.checked });
        await afterSave[id]?.();
      }),
    );
  }

  const adapterSelect = byId("adapter-mode-select");
  adapterSelect.addEventListener("change", run(() => changeAdapterMode(adapterSelect)));

  byId("disable-remote-input").addEventListener(
    "click",
    run(async () => {
      await saveSettingsPatch({ remoteInputEnabled: false });
      await refreshDiagnostics();
    }),
  );

  // "change" fires when the text is committed: Enter, or leaving the field
  // after an edit; not on every key.
  const serviceName = byId("service-name-override");
  serviceName.addEventListener("change", run(() => commitServiceName(serviceName)));

  byId("check-for-updates").addEventListener("click", run(checkForUpdates));
  byId("install-update").addEventListener("click", run(installUpdate));
  byId("reset-desktop-settings").addEventListener("click", run(resetSettings));
  byId("settings-open-accessibility").addEventListener("click", () =>
    invoke("open_accessibility_settings").catch(ignore),
  );
  byId("settings-open-local-network").addEventListener("click", () =>
    invoke("open_local_network_settings").catch(ignore),
  );
  byId("settings-restart-discovery").addEventListener(
    "click",
    run(async () => {
      await invoke("restart_discovery").catch(ignore);
      await refreshDiscoveryStatus();
      await refreshSettingsPanels();
    }),
  );
}
