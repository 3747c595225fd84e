// Copy actions: the text goes to the clipboard, then a note confirms it; a
// refused write shows nothing.
import { setText } from "./dom.js";
import { uiText } from "./locale.js";

export async function copyToClipboardThenNote(text, noteKey, noteId = "host-note") {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    return;
  }
  setText(noteId, uiText(noteKey));
}
