// The eleven text tables: the same keys in the same order, every text present
// and plain, the fixed words the same in every language, and nothing left in
// English that the language would say otherwise.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { localeCodes, textTables } from "../../ui/src/i18n/index.js";

const english = textTables.en;
const englishKeys = Object.keys(english);

test("the tables come in their fixed order", () => {
  assert.deepEqual(localeCodes, ["en", "tr", "de", "es", "fr", "pt-BR", "it", "ja", "ko", "zh-Hans", "id"]);
});

test("every table holds the English keys in the English order", () => {
  for (const code of localeCodes) {
    assert.deepEqual(Object.keys(textTables[code]), englishKeys, `keys of ${code}`);
  }
});

test("no text is empty, and none holds markup, a placeholder or a line break", () => {
  for (const code of localeCodes) {
    for (const [key, text] of Object.entries(textTables[code])) {
      assert.equal(typeof text, "string", `${code}.${key}`);
      assert.notEqual(text.trim(), "", `${code}.${key} is empty`);
      assert.doesNotMatch(text, /[<>\n\r]|\{\w*\}|%s/, `${code}.${key}`);
    }
  }
});

test("language names are each language's own, the same in every table", () => {
  const names = ["english", "turkish", "german", "spanish", "french", "portugueseBrazil", "italian", "japanese", "korean", "simplifiedChinese", "indonesian"];
  for (const code of localeCodes) {
    for (const key of names) assert.equal(textTables[code][key], english[key], `${code}.${key}`);
  }
});

test("the port stays in digits and the product word in Latin letters", () => {
  // The masthead line carries the product word in the language's own script in these tables.
  const transcribed = { kelvaroReady: ["ja", "ko", "zh-Hans"] };
  for (const code of localeCodes) {
    for (const key of englishKeys) {
      const text = textTables[code][key];
      if (english[key].includes("8711")) assert.match(text, /8711/, `${code}.${key}`);
      if (!english[key].includes("Kelvaro")) continue;
      if (transcribed[key]?.includes(code)) assert.doesNotMatch(text, /kelvaro/i, `${code}.${key}`);
      else assert.match(text, /Kelvaro/, `${code}.${key}`);
    }
  }
});

test("no text is left in English unless the word reads the same in that language", () => {
  const everywhere = ["english", "turkish", "german", "spanish", "french", "portugueseBrazil", "italian", "japanese", "korean", "simplifiedChinese", "indonesian", "websocket"];
  const sameWord = {
    de: ["adapter", "system", "info", "host", "port", "status"],
    es: ["general", "host", "error"],
    fr: ["port"],
    "pt-BR": ["host", "status"],
    it: ["host"],
    tr: ["platform"],
    id: ["info", "host", "port", "platform", "status", "valid"],
  };
  for (const code of localeCodes.filter((c) => c !== "en")) {
    const left = englishKeys.filter((key) => textTables[code][key] === english[key]
      && !everywhere.includes(key) && !(sameWord[code] ?? []).includes(key));
    assert.deepEqual(left, [], `${code} texts left in English`);
  }
});

test("French texts keep a no-break space before ? ! : and ;", () => {
  for (const [key, text] of Object.entries(textTables.fr)) {
    assert.doesNotMatch(text, /(^|[^\u00a0\u202f])[?!:;]/, `fr.${key}`);
  }
});

test("the rows fixed for other languages read as given", () => {
  const rows = [
    ["home", "tr", "Ana Ekran"],
    ["home", "de", "Startseite"],
    ["home", "es", "Inicio"],
    ["home", "fr", "Accueil"],
    ["home", "pt-BR", "Lar"],
    ["home", "it", "Casa"],
    ["home", "id", "Rumah"],
    ["home", "ja", "家"],
    ["home", "ko", "집"],
    ["home", "zh-Hans", "家"],
    ["systemLanguage", "tr", "Sistem dili"],
    ["systemLanguage", "de", "Systemsprache"],
    ["systemLanguage", "fr", "Langue du système"],
    ["systemLanguage", "ja", "システム言語"],
    ["pairStepOpenPhone", "de", "Öffnen Sie Kelvaro auf Ihrem Telefon."],
    ["pairStepOpenPhone", "zh-Hans", "在手机上打开 Kelvaro。"],
    ["portConflictMessage", "fr", "Le port 8711 est déjà utilisé. Une autre instance Kelvaro est peut-être déjà en cours d'exécution."],
    ["portConflictMessage", "ja", "ポート 8711 はすでに使用されています。別の Kelvaro インスタンスがすでに実行されている可能性があります。"],
    ["confirmRemove", "es", "¿Quitar este dispositivo de confianza?"],
    ["confirmRemove", "fr", "Supprimer cet appareil de confiance\u00a0?"],
    ["confirmRemove", "zh-Hans", "删除这个受信任的设备？"],
    ["regeneratePairingCode", "tr", "Eşleştirme Kodunu Yenile"],
    ["copied", "pt-BR", "Carga útil de pareamento copiada"],
    // Mended after review: Turkish "İptal" alone is Cancel, so the revoke
    // dialog's accept button read as Cancel; Indonesian "cabut perangkat"
    // reads as unplugging the device; the longer French reset label wrapped
    // inside its button at 560 px, and the French date line gets ": " and a
    // date after its label; German compounds take hyphens throughout.
    ["revoke", "tr", "Erişimi iptal et"],
    ["revoked", "tr", "Erişim iptal edildi"],
    ["revoke", "id", "Cabut akses"],
    ["confirmRevoke", "id", "Cabut akses perangkat tepercaya ini?"],
    ["resetSettings", "fr", "Réinitialiser les paramètres"],
    ["createdAt", "fr", "Création"],
    ["mobileAppDialogBody", "de", "Scannen Sie den App-Store-Code mit Ihrem iPhone oder öffnen Sie den Link in einem neuen Fenster."],
    ["linkCopied", "de", "App-Store-Link kopiert."],
  ];
  for (const [key, code, text] of rows) assert.equal(textTables[code][key], text, `${code}.${key}`);
});

test("each table file is one default-exported object with one key and text per line", () => {
  const entry = /^  [a-z][A-Za-z]*: "(?:[^"\\]|\\.)*",$/;
  for (const code of localeCodes) {
    const lines = readFileSync(new URL(`../../ui/src/i18n/${code}.js`, import.meta.url), "utf8").split("\n");
    assert.equal(lines.pop(), "", `${code}.js ends with a line break`);
    assert.equal(lines[0], "export default {", `${code}.js opening`);
    assert.equal(lines.at(-1), "};", `${code}.js closing`);
    lines.slice(1, -1).forEach((line, i) => assert.match(line, entry, `${code}.js line ${i + 2}`));
  }
});

test("the English table reads as given", () => {
  assert.equal(english.home, "Home");
  assert.equal(english.portConflictMessage, "Port 8711 is already in use. Another Kelvaro instance may already be running.");
  assert.equal(english.confirmRemove, "Remove this trusted device?");
  assert.equal(englishKeys.length, 211);
  assert.equal(englishKeys.at(-1), "browserPreview");
});
