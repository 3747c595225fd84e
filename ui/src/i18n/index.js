// The page's text tables, one per language, in their fixed order. Every
// table holds the same keys in the same order.
import en from "./en.js";
import tr from "./tr.js";
import de from "./de.js";
import es from "./es.js";
import fr from "./fr.js";
import ptBR from "./pt-BR.js";
import it from "./it.js";
import ja from "./ja.js";
import ko from "./ko.js";
import zhHans from "./zh-Hans.js";
import id from "./id.js";

export const textTables = {
  en,
  tr,
  de,
  es,
  fr,
  "pt-BR": ptBR,
  it,
  ja,
  ko,
  "zh-Hans": zhHans,
  id,
};

export const localeCodes = Object.keys(textTables);
