// Bundles the page into <out>: index.html, assets/index-<tag>.js,
// assets/index-<tag>.css and kelvaro-icon.png, where each tag is taken from
// the file's own content.
// Usage: node ui/build.mjs <out-dir>
import { createHash } from "node:crypto";
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const uiDir = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(process.argv[2] ?? join(uiDir, "..", "build", "page"));

const result = await esbuild.build({
  entryPoints: [join(uiDir, "src", "main.js")],
  bundle: true,
  format: "esm",
  minify: true,
  charset: "utf8",
  legalComments: "eof",
  target: ["chrome100", "safari16"],
  outdir: join(outDir, "assets"),
  entryNames: "index",
  write: false,
  logLevel: "warning",
});

const byExtension = (ext) => {
  const files = result.outputFiles.filter((file) => file.path.endsWith(ext));
  if (files.length !== 1) throw new Error(`expected one ${ext} output, got ${files.length}`);
  return files[0].contents;
};
const script = byExtension(".js");
const style = byExtension(".css");

// Eight characters of the content's SHA-256 in URL-safe Base64.
const tag = (bytes) => createHash("sha256").update(bytes).digest("base64url").slice(0, 8);
const scriptPath = `/assets/index-${tag(script)}.js`;
const stylePath = `/assets/index-${tag(style)}.css`;

const documentText = readFileSync(join(uiDir, "src", "index.html"), "utf8")
  .replace("%SCRIPT%", scriptPath)
  .replace("%STYLE%", stylePath);

rmSync(outDir, { recursive: true, force: true });
mkdirSync(join(outDir, "assets"), { recursive: true });
writeFileSync(join(outDir, scriptPath), script);
writeFileSync(join(outDir, stylePath), style);
writeFileSync(join(outDir, "index.html"), documentText);
copyFileSync(join(uiDir, "public", "kelvaro-icon.png"), join(outDir, "kelvaro-icon.png"));
