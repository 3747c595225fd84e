// Formatting rules every screen shares.

const htmlEscapes = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#039;" };

export function escapeHtml(text) {
  return String(text ?? "").replace(/[&<>"']/g, (c) => htmlEscapes[c]);
}

// A time in milliseconds since the Unix epoch, in the web view's default
// date-and-time form and locale.
export function formatTimestamp(millis) {
  return new Date(Number(millis)).toLocaleString();
}

// Whole seconds left until `expiresAt`, never below zero, as "42s"; an
// expiry that is not a number leaves none.
export function formatRemaining(expiresAt, now = Date.now()) {
  const seconds = Math.ceil((Number(expiresAt) - now) / 1000);
  return `${Number.isFinite(seconds) ? Math.max(0, seconds) : 0}s`;
}

// Six ASCII digits are shown as two groups of three; anything else as is.
export function formatPairingCode(code) {
  const text = String(code ?? "");
  return /^[0-9]{6}$/.test(text) ? `${text.slice(0, 3)} ${text.slice(3)}` : text;
}

// A value shown as plain text: absent values show nothing.
export function plain(value) {
  return value === null || value === undefined ? "" : String(value);
}
