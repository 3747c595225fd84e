// Phones: the trusted devices with revoke and remove after a confirmation.
import { invoke } from "../channel.js";
import { escapeHtml, formatTimestamp } from "../format.js";
import { uiText } from "../locale.js";
import { byId, findActionButton, ignore, moveFocus } from "../dom.js";
import { askConfirmation, refreshAll } from "../frame.js";

const t = (key) => escapeHtml(uiText(key));

// An entry's two blocks as markup: the phone's details, and its buttons.
function detailsMarkup(device) {
  const line = (key, value) => `<span>${t(key)}: ${escapeHtml(value)}</span>`;
  return `<div class="device-text"><strong>${escapeHtml(device.displayName)}</strong>${line("platform", device.platform)}${line(
    "createdAt",
    formatTimestamp(device.createdAt),
  )}${line("lastSeenAt", formatTimestamp(device.lastSeenAt))}${line("status", uiText(device.revoked ? "revoked" : "active"))}</div>`;
}

function actionsMarkup(device) {
  const id = escapeHtml(device.deviceId);
  // A screen reader hears which phone a button acts on: "Revoke: <name>".
  const action = (name, key) =>
    `<button type="button" data-action="${name}" data-id="${id}" aria-label="${t(key)}: ${escapeHtml(device.displayName)}">${t(key)}</button>`;
  return `<div class="device-actions">${action("revoke", "revoke")}${action("remove", "remove")}</div>`;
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
  const active = document.activeElement;
  if (!Array.isArray(devices) || devices.length === 0) {
    showEmptyNote(list);
    if (focused) moveFocus(byId("refresh-devices"));
    return;
  }
  showDevices(list, devices);
  if (focused && document.activeElement !== active) refocus(list, focused);
}

function showEmptyNote(list) {
  const text = uiText("emptyDevices");
  const shown = list.firstElementChild;
  if (list.children.length === 1 && shown.matches("p.note") && shown.textContent === text) return;
  const note = document.createElement("p");
  note.className = "note";
  note.textContent = text;
  list.replaceChildren(note);
}

// What each entry shown was built from: its device id and its blocks' markup.
const shownEntries = new WeakMap();

function blockFrom(markup) {
  const template = document.createElement("template");
  template.innerHTML = markup;
  return template.content.firstElementChild;
}

function actionsBlock(device, markup) {
  const block = blockFrom(markup);
  for (const actionButton of block.querySelectorAll("button[data-action]")) {
    const action = actionButton.dataset.action;
    actionButton.addEventListener("click", () => confirmAndRun(action, device.deviceId).catch(ignore));
  }
  return block;
}

// The entry for `device`: `entry` (the one shown for the same device, if
// any) with only the blocks whose markup changed replaced, or a new one.
function entryFor(device, entry) {
  const details = detailsMarkup(device);
  const actions = actionsMarkup(device);
  const was = entry && shownEntries.get(entry);
  if (!was) {
    entry = document.createElement("article");
    entry.className = "device-item";
    entry.append(blockFrom(details), actionsBlock(device, actions));
  } else {
    if (was.details !== details) entry.firstElementChild.replaceWith(blockFrom(details));
    if (was.actions !== actions) entry.lastElementChild.replaceWith(actionsBlock(device, actions));
  }
  shownEntries.set(entry, { id: device.deviceId, details, actions });
  return entry;
}

// A read that brings the same phones leaves every node as it is, so a focused
// button is neither replaced nor announced again; only what changed is built
// anew. Entries that go are removed before any is moved, so an entry stays in
// place unless the order of the phones itself changed.
function showDevices(list, devices) {
  const shownById = new Map();
  for (const child of list.children) {
    const id = shownEntries.get(child)?.id;
    if (id !== undefined && !shownById.has(id)) shownById.set(id, child);
  }
  const entries = devices.map((device) => {
    const entry = shownById.get(device.deviceId);
    shownById.delete(device.deviceId);
    return entryFor(device, entry);
  });
  const keep = new Set(entries);
  for (const child of [...list.children]) if (!keep.has(child)) child.remove();
  entries.forEach((entry, index) => {
    const at = list.children[index] ?? null;
    if (at !== entry) list.insertBefore(entry, at);
  });
}

// A focused button that a read replaced or moved hands the focus on to the
// button of the same phone and action; when that phone is gone, to the same
// action of the phone now in its place, or to the refresh button.
function focusedAction(list) {
  const active = document.activeElement;
  if (!list.contains(active) || !active.dataset.action) return null;
  const buttons = [...list.querySelectorAll(`button[data-action="${active.dataset.action}"]`)];
  return { action: active.dataset.action, id: active.dataset.id, index: buttons.indexOf(active) };
}

function refocus(list, { action, id, index }) {
  const same = [...list.querySelectorAll(`button[data-action="${action}"]`)];
  const target = findActionButton(list, action, id) ?? same[Math.min(index, same.length - 1)] ?? byId("refresh-devices");
  moveFocus(target);
}

export function attachDeviceHandlers() {
  byId("refresh-devices").addEventListener("click", () => refreshTrustedDevices().catch(ignore));
}
