// Copy actions: the text goes to the clipboard, then the status line
// `noteId` confirms it. The line is emptied first, so a repeated copy is
// announced again and a refused write shows nothing.
import { setText } from "./dom.js";
import { uiText } from "./locale.js";

export async function copyToClipboardThenNote(text, noteKey, noteId) {
  setText(noteId, "");
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    return;
  }
  setText(noteId, uiText(noteKey));
}
