// The eleven text tables: the same keys in the same order, every text present
// and plain, and the fixed words the same in every language.
import assert from "node:assert/strict";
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
  for (const code of localeCodes) {
    const table = textTables[code];
    for (const key of ["portConflictMessage", "firewall"]) assert.match(table[key], /8711/, `${code}.${key}`);
    for (const key of ["pairStepOpenPhone", "launchAtStartup", "upToDate", "mobileAppDialogTitle"]) {
      assert.match(table[key], /Kelvaro/, `${code}.${key}`);
    }
  }
});

test("the English table reads as given", () => {
  assert.equal(english.home, "Home");
  assert.equal(english.portConflictMessage, "Port 8711 is already in use. Another Kelvaro instance may already be running.");
  assert.equal(english.confirmRemove, "Remove this trusted device?");
  assert.equal(englishKeys.length, 211);
  assert.equal(englishKeys.at(-1), "browserPreview");
});
