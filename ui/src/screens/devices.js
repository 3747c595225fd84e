// Phones: the trusted devices with revoke and remove after a confirmation.
import { invoke } from "../channel.js";
import { escapeHtml, formatTimestamp } from "../format.js";
import { uiText } from "../locale.js";
import { byId, findActionButton, ignore } from "../dom.js";
import { askConfirmation, refreshAll } from "../frame.js";

const t = (key) => escapeHtml(uiText(key));

function entryMarkup(device) {
  const id = escapeHtml(device.deviceId);
  const line = (key, value) => `<span>${t(key)}: ${escapeHtml(value)}</span>`;
  // A screen reader hears which phone a button acts on: "Revoke: <name>".
  const action = (name, key) =>
    `<button type="button" data-action="${name}" data-id="${id}" aria-label="${t(key)}: ${escapeHtml(device.displayName)}">${t(key)}</button>`;
  return `<div class="device-text"><strong>${escapeHtml(device.displayName)}</strong>${line("platform", device.platform)}${line(
    "createdAt",
    formatTimestamp(device.createdAt),
  )}${line("lastSeenAt", formatTimestamp(device.lastSeenAt))}${line("status", uiText(device.revoked ? "revoked" : "active"))}</div><div class="device-actions">${action(
    "revoke",
    "revoke",
  )}${action("remove", "remove")}</div>`;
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
  const focused = focusedAction(list);
  list.replaceChildren();
  if (!Array.isArray(devices) || devices.length === 0) {
    const note = document.createElement("p");
    note.className = "note";
    note.textContent = uiText("emptyDevices");
    list.append(note);
    if (focused) byId("refresh-devices").focus();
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
  if (focused) refocus(list, focused);
}

// The rebuild replaces every button: a focused one hands the focus on to its
// replacement (same phone, same action); when that phone is gone, to the
// same action of the phone now in its place, or to the refresh button.
function focusedAction(list) {
  const active = document.activeElement;
  if (!list.contains(active) || !active.dataset.action) return null;
  const buttons = [...list.querySelectorAll(`button[data-action="${active.dataset.action}"]`)];
  return { action: active.dataset.action, id: active.dataset.id, index: buttons.indexOf(active) };
}

function refocus(list, { action, id, index }) {
  const same = [...list.querySelectorAll(`button[data-action="${action}"]`)];
  const target = findActionButton(list, action, id) ?? same[Math.min(index, same.length - 1)] ?? byId("refresh-devices");
  target.focus();
}

export function attachDeviceHandlers() {
  byId("refresh-devices").addEventListener("click", () => refreshTrustedDevices().catch(ignore));
}
