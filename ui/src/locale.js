// Which language the page shows, and the text lookup.
import { localeCodes, textTables } from "./i18n/index.js";

export const localePreferenceKey = "kelvaro.localePreference";

// The stored language code, or "system" for none, an unknown value or a
// storage that cannot be read.
export function readLocalePreference() {
  try {
    const value = window.localStorage.getItem(localePreferenceKey);
    return localeCodes.includes(value) ? value : "system";
  } catch {
    return "system";
  }
}

export function saveLocalePreference(choice) {
  try {
    if (choice === "system") window.localStorage.removeItem(localePreferenceKey);
    else window.localStorage.setItem(localePreferenceKey, choice);
  } catch {
    // the page then follows the web view's language
  }
}

const ownLanguages = ["tr", "de", "es", "fr", "it", "ja", "ko", "id"];

export function resolveLocale(preference, languageTag) {
  if (preference !== "system") return preference;
  const primary = String(languageTag ?? "").toLowerCase().split(/[-_]/)[0];
  if (primary === "pt") return "pt-BR";
  if (primary === "zh") return "zh-Hans";
  return ownLanguages.includes(primary) ? primary : "en";
}

let activeTable = textTables.en;
export let activeLocale = "en";

export function setActiveLocale(code) {
  activeLocale = code;
  activeTable = textTables[code];
}

// The active table's text for a key; a key the table lacks gives "".
export function uiText(key) {
  return typeof key === "string" && Object.hasOwn(activeTable, key) ? activeTable[key] : "";
}
