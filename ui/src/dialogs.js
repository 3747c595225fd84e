// The page's two dialogs are modal for the keyboard too: while one is shown
// the body carries `dialog-open` (the page behind does not scroll), everything
// behind the top dialog is inert, and Tab and Shift+Tab cycle inside it.
import { byId, moveFocus, repaintCanvases } from "./dom.js";

// Top first: the confirmation can open over the mobile-app dialog.
const dialogIds = ["confirmation-dialog", "mobile-app-dialog"];

export const isDialogShown = (id) => !byId(id).hidden;

function syncModality() {
  const open = dialogIds.some(isDialogShown);
  document.body.classList.toggle("dialog-open", open);
  document.querySelector("section.shell").inert = open;
  byId("mobile-app-dialog").inert = isDialogShown("confirmation-dialog");
}

export function showDialog(id) {
  byId(id).hidden = false;
  syncModality();
  repaintCanvases(byId(id));
}

export function hideDialog(id) {
  byId(id).hidden = true;
  syncModality();
}

const focusable = 'button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

// A keydown handler for the document. The key is recognised by its code too:
// WebKitGTK reports Shift+Tab as the key "Unidentified" with the code "Tab".
export function keepFocusInDialog(event) {
  if (event.key !== "Tab" && event.code !== "Tab") return;
  const id = dialogIds.find(isDialogShown);
  if (!id) return;
  const dialog = byId(id);
  const stops = [...dialog.querySelectorAll(focusable)].filter(
    (element) => !element.disabled && element.getClientRects().length > 0,
  );
  if (stops.length === 0) return;
  const current = document.activeElement;
  const inside = dialog.contains(current);
  let next = null;
  if (event.shiftKey && (!inside || current === stops[0])) next = stops.at(-1);
  else if (!event.shiftKey && (!inside || current === stops.at(-1))) next = stops[0];
  if (next) {
    event.preventDefault();
    moveFocus(next);
  }
}
