// Small DOM helpers every screen uses.

export const byId = (id) => document.getElementById(id);
export const ignore = () => {};

// Whether the person's latest input was a key rather than a pointer; a
// shortcut (Ctrl+C after selecting with the mouse) does not count.
let keyUsedLast = false;

export function followInputKind() {
  const pressed = (event) => {
    if (!event.ctrlKey && !event.altKey && !event.metaKey) keyUsedLast = true;
  };
  window.addEventListener("keydown", pressed, true);
  window.addEventListener("pointerdown", () => (keyUsedLast = false), true);
}

// Moves the focus where the page decides (a dialog, the tab reached with an
// arrow key, the button that replaced a focused one). After a key it shows as
// any keyboard focus does: WebKitGTK otherwise hides the ring while its
// latest focus change was a click, as when a dialog opened with the mouse is
// closed with Escape and opened again with Enter, or a tab is clicked and the
// next one reached with an arrow key.
export function moveFocus(element) {
  element.focus(keyUsedLast ? { focusVisible: true } : undefined);
}

// Leaves an unchanged text alone, so a status line that assistive technology
// announces is not announced again by every refresh.
export function setText(id, value) {
  const element = byId(id);
  const text = value === null || value === undefined ? "" : String(value);
  if (element.textContent !== text) element.textContent = text;
}

// The button in `container` with the given data-action and data-id (compared
// as values: an id from the agent never becomes part of a selector).
export function findActionButton(container, action, id) {
  return [...container.querySelectorAll("button[data-action]")].find(
    (button) => button.dataset.action === action && button.dataset.id === id,
  );
}

// The web view may show a canvas blank when its view or dialog is shown again
// after being hidden, until the canvas is next drawn on; putting back its own
// pixels brings the picture back at once.
export function repaintCanvases(container) {
  for (const canvas of container.querySelectorAll("canvas")) {
    if (canvas.width === 0 || canvas.height === 0) continue;
    const context = canvas.getContext("2d");
    context.putImageData(context.getImageData(0, 0, canvas.width, canvas.height), 0, 0);
  }
}
