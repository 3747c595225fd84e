// Draws a text as a QR code (error-correction level M) into a canvas.
import qrcode from "qrcode-generator";

const utf8 = new TextEncoder();
// The text's UTF-8 bytes go into the symbol (the library's default keeps
// only the low byte of each UTF-16 unit).
qrcode.stringToBytes = (text) => Array.from(utf8.encode(text));

// Options: width (pixels), margin (quiet zone in modules), dark and light
// colours. Throws for an empty text or one too long for any symbol.
export async function drawQrCode(canvas, text, { width, margin, dark, light }) {
  if (typeof text !== "string" || text.length === 0) throw new Error("QR code text is empty");
  const code = qrcode(0, "M");
  code.addData(text, "Byte");
  code.make();
  const count = code.getModuleCount();
  const modules = count + 2 * margin;
  const scale = width / modules;
  canvas.width = width;
  canvas.height = width;
  const context = canvas.getContext("2d");
  context.fillStyle = light;
  context.fillRect(0, 0, width, width);
  context.fillStyle = dark;
  const edge = (i) => Math.round((i + margin) * scale);
  for (let row = 0; row < count; row += 1) {
    for (let col = 0; col < count; col += 1) {
      if (!code.isDark(row, col)) continue;
      const x = edge(col);
      const y = edge(row);
      context.fillRect(x, y, edge(col + 1) - x, edge(row + 1) - y);
    }
  }
}
