// Logs: the agent's recent entries, newest first, filtered by category and
// severity; copy and clear.
import { invoke } from "../channel.js";
import { escapeHtml } from "../format.js";
import { uiText } from "../locale.js";
import { copyToClipboardThenNote } from "../clipboard.js";
import { byId, ignore } from "../dom.js";
import { page } from "../state.js";

export async function refreshLogs() {
  let entries;
  try {
    entries = await invoke("server_logs");
  } catch {
    entries = [];
  }
  page.logEntries = Array.isArray(entries) ? entries : [];
  renderLogList();
}

function entryMarkup(entry) {
  return `<time>${escapeHtml(entry.timestamp)}</time><span>${escapeHtml(entry.category)}</span><span>${escapeHtml(
    entry.severity,
  )}</span><p>${escapeHtml(entry.message)}</p>`;
}

// Only the agent's own severity words mark an entry; any other text would
// become class names of its own choosing.
const severityClasses = { info: "log-info", warn: "log-warning", warning: "log-warning", error: "log-error" };

function entryClass(severity) {
  return Object.hasOwn(severityClasses, severity) ? `log-entry ${severityClasses[severity]}` : "log-entry";
}

export function renderLogList() {
  const list = byId("log-list");
  const category = byId("log-category-filter").value;
  const severity = byId("log-severity-filter").value;
  const shown = page.logEntries.filter(
    (entry) => (category === "all" || entry.category === category) && (severity === "all" || entry.severity === severity),
  );
  // A keyboard user may have scrolled the list; a rebuild keeps the place.
  const scrolled = list.scrollTop;
  list.replaceChildren();
  if (shown.length === 0) {
    const empty = document.createElement("li");
    empty.className = "empty-log";
    empty.textContent = uiText("emptyLogs");
    list.append(empty);
    return;
  }
  const items = [];
  for (let i = shown.length - 1; i >= 0; i -= 1) {
    const entry = shown[i];
    items.push(`<li class="${entryClass(entry.severity)}">${entryMarkup(entry)}</li>`);
  }
  list.innerHTML = items.join("");
  list.scrollTop = scrolled;
}

function logText() {
  return page.logEntries
    .map((entry) => `[${entry.timestamp}] ${entry.severity}/${entry.category}: ${entry.message}`)
    .join("\n");
}

export function attachLogHandlers() {
  byId("refresh-logs").addEventListener("click", () => refreshLogs().catch(ignore));
  byId("log-category-filter").addEventListener("change", renderLogList);
  byId("log-severity-filter").addEventListener("change", renderLogList);
  byId("copy-logs").addEventListener("click", () =>
    copyToClipboardThenNote(logText(), "logsCopied", "logs-copy-status", { alsoHostNote: true }),
  );
  byId("clear-logs").addEventListener("click", async () => {
    await invoke("clear_logs").catch(ignore);
    page.logEntries = [];
    renderLogList();
  });
}
