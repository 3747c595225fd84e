// Logs: the agent's recent entries, newest first, filtered by category and
// severity; copy and clear.
import { invoke } from "../channel.js";
import { escapeHtml } from "../format.js";
import { uiText } from "../locale.js";
import { byId, ignore, page } from "../frame.js";
import { copyToClipboardThenNote } from "./home.js";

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

export function renderLogList() {
  const list = byId("log-list");
  const category = byId("log-category-filter").value;
  const severity = byId("log-severity-filter").value;
  const shown = page.logEntries.filter(
    (entry) => (category === "all" || entry.category === category) && (severity === "all" || entry.severity === severity),
  );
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
    items.push(`<li class="log-entry log-${escapeHtml(entry.severity)}">${entryMarkup(entry)}</li>`);
  }
  list.innerHTML = items.join("");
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
  byId("copy-logs").addEventListener("click", () => copyToClipboardThenNote(logText(), "logsCopied"));
  byId("clear-logs").addEventListener("click", async () => {
    await invoke("clear_logs").catch(ignore);
    page.logEntries = [];
    renderLogList();
  });
}
