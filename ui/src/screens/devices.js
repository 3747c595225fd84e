// Phones: the trusted devices with revoke and remove after a confirmation.
import { invoke } from "../channel.js";
import { escapeHtml, formatTimestamp } from "../format.js";
import { uiText } from "../locale.js";
import { askConfirmation, byId, ignore, refreshAll } from "../frame.js";

const t = (key) => escapeHtml(uiText(key));

function entryMarkup(device) {
  const id = escapeHtml(device.deviceId);
  const line = (key, value) => `<span>${t(key)}: ${escapeHtml(value)}</span>`;
  return `<div class="device-text"><strong>${escapeHtml(device.displayName)}</strong>${line("platform", device.platform)}${line(
    "createdAt",
    formatTimestamp(device.createdAt),
  )}${line("lastSeenAt", formatTimestamp(device.lastSeenAt))}${line("status", uiText(device.revoked ? "revoked" : "active"))}</div><div class="device-actions"><button type="button" data-action="revoke" data-id="${id}">${t(
    "revoke",
  )}</button><button type="button" data-action="remove" data-id="${id}">${t("remove")}</button></div>`;
}

const deviceActions = {
  revoke: { question: "confirmRevoke", label: "revoke", command: "revoke_trusted_device" },
  remove: { question: "confirmRemove", label: "remove", command: "remove_trusted_device" },
};

async function confirmAndRun(action, deviceId) {
  const { question, label, command } = deviceActions[action];
  if (!(await askConfirmation(uiText(question), uiText(label)))) return;
  try {
    await invoke(command, { deviceId });
  } catch {
    return;
  }
  await refreshAll();
}

export async function refreshTrustedDevices() {
  let devices;
  try {
    devices = await invoke("trusted_devices");
  } catch {
    devices = [];
  }
  const list = byId("device-list");
  list.replaceChildren();
  if (!Array.isArray(devices) || devices.length === 0) {
    const note = document.createElement("p");
    note.className = "note";
    note.textContent = uiText("emptyDevices");
    list.append(note);
    return;
  }
  for (const device of devices) {
    const entry = document.createElement("article");
    entry.className = "device-item";
    entry.innerHTML = entryMarkup(device);
    for (const actionButton of entry.querySelectorAll("button[data-action]")) {
      const action = actionButton.dataset.action;
      actionButton.addEventListener("click", () => confirmAndRun(action, device.deviceId).catch(ignore));
    }
    list.append(entry);
  }
}

export function attachDeviceHandlers() {
  byId("refresh-devices").addEventListener("click", () => refreshTrustedDevices().catch(ignore));
}
