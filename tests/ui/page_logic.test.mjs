// The page's pure rules: language choice, text lookup and formatting; and
// how its modules depend on one another.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { escapeHtml, formatPairingCode, formatRemaining } from "../../ui/src/format.js";
import { readLocalePreference, resolveLocale, saveLocalePreference, setActiveLocale, uiText } from "../../ui/src/locale.js";
import { textTables } from "../../ui/src/i18n/index.js";

function withStorage(storage, body) {
  globalThis.window = { localStorage: storage };
  try {
    return body();
  } finally {
    delete globalThis.window;
  }
}

function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => map.set(key, String(value)),
    removeItem: (key) => map.delete(key),
    map,
  };
}

test("a stored preference counts only when it is exactly one of the eleven codes", () => {
  const cases = [["pt-BR", "pt-BR"], ["zh-Hans", "zh-Hans"], ["PT-BR", "system"], ["english", "system"], ["", "system"], [null, "system"]];
  for (const [stored, expected] of cases) {
    const storage = memoryStorage(stored === null ? {} : { "kelvaro.localePreference": stored });
    assert.equal(withStorage(storage, readLocalePreference), expected, String(stored));
  }
  const broken = { getItem: () => { throw new Error("denied"); } };
  assert.equal(withStorage(broken, readLocalePreference), "system");
});

test("saving a choice stores the code, and system removes it", () => {
  const storage = memoryStorage();
  withStorage(storage, () => saveLocalePreference("ja"));
  assert.equal(storage.map.get("kelvaro.localePreference"), "ja");
  withStorage(storage, () => saveLocalePreference("system"));
  assert.equal(storage.map.has("kelvaro.localePreference"), false);
  const broken = { setItem: () => { throw new Error("full"); }, removeItem: () => { throw new Error("denied"); } };
  withStorage(broken, () => saveLocalePreference("de"));
});

test("the system language resolves by its primary tag", () => {
  const cases = [["pt-PT", "pt-BR"], ["zh-TW", "zh-Hans"], ["en-GB", "en"], ["ja", "ja"], ["nb-NO", "en"], ["TR_tr", "tr"], ["id-ID", "id"], ["", "en"], [undefined, "en"]];
  for (const [tag, expected] of cases) assert.equal(resolveLocale("system", tag), expected, String(tag));
  assert.equal(resolveLocale("ko", "de-DE"), "ko");
});

test("texts come from the active table only; unknown words give nothing", () => {
  setActiveLocale("tr");
  assert.equal(uiText("regeneratePairingCode"), textTables.tr.regeneratePairingCode);
  for (const word of ["starting", "constructor", "toString", "__proto__", undefined]) assert.equal(uiText(word), "", String(word));
  setActiveLocale("en");
  assert.equal(uiText("running"), "Running");
});

test("formatting: escaping, code groups and remaining seconds", () => {
  assert.equal(escapeHtml(`<img src=x onerror="a('b')">&`), "&lt;img src=x onerror=&quot;a(&#039;b&#039;)&quot;&gt;&amp;");
  const codes = [["042917", "042 917"], ["12345", "12345"], ["12a456", "12a456"], ["1234567", "1234567"], ["١٢٣٤٥٦", "١٢٣٤٥٦"]];
  for (const [code, shown] of codes) assert.equal(formatPairingCode(code), shown, code);
  const now = 1_000_000;
  assert.equal(formatRemaining(now + 61_200, now), "62s");
  assert.equal(formatRemaining(now + 1_200, now), "2s");
  assert.equal(formatRemaining(now - 5_000, now), "0s");
  for (const odd of [undefined, null, "soon", {}]) assert.equal(formatRemaining(odd, now), "0s", String(odd));
});

test("the page's modules import one another without a circle", () => {
  const root = fileURLToPath(new URL("../../ui/src/", import.meta.url));
  const imports = new Map();
  for (const file of readdirSync(root, { recursive: true }).filter((name) => name.endsWith(".js"))) {
    const source = readFileSync(join(root, file), "utf8");
    const targets = [...source.matchAll(/^import\s[^;]*?from\s+"(\.[^"]+\.js)";/gms)].map((match) =>
      relative(root, resolve(root, dirname(file), match[1])),
    );
    imports.set(file, targets);
  }
  assert.ok(imports.get("main.js").length > 5, "the entry's imports are read");
  const done = new Set();
  const visit = (file, path) => {
    if (path.includes(file)) assert.fail(`import circle: ${[...path.slice(path.indexOf(file)), file].join(" -> ")}`);
    if (done.has(file)) return;
    for (const target of imports.get(file) ?? []) visit(target, [...path, file]);
    done.add(file);
  };
  for (const file of imports.keys()) visit(file, []);
});
