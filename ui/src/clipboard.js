// Copy actions: the text goes to the clipboard, then the status line
// `noteId` of the screen in use confirms it. The line is emptied first, so a
// repeated copy is announced again and a refused write shows nothing.
// `alsoHostNote` writes the confirmation into Home's server note as well,
// where the next server-status read replaces it; that note is in a view not
// shown while another screen is in use, so it is neither seen nor announced
// there.
import { setText } from "./dom.js";
import { uiText } from "./locale.js";

export async function copyToClipboardThenNote(text, noteKey, noteId, { alsoHostNote = false } = {}) {
  setText(noteId, "");
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    return;
  }
  setText(noteId, uiText(noteKey));
  if (alsoHostNote) setText("host-note", uiText(noteKey));
}
