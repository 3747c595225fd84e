// Small DOM helpers every screen uses.

export const byId = (id) => document.getElementById(id);
export const ignore = () => {};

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
