// Prints the sizes of the built script module and style sheet, raw and
// Brotli-compressed as the shell stores them, next to the reference build.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

const assets = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "dist", "assets");

// The reference build: unpacked and Brotli-stored sizes in bytes.
const reference = { js: { raw: 319_697, brotli: 79_578 }, css: { raw: 32_477, brotli: 6_103 } };

const fmt = (n) => n.toLocaleString("en-US").padStart(9);
const brotli = (bytes) =>
  brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  }).length;

console.log("figures: web bundle sizes in bytes (Brotli quality 11, 22-bit window)");
console.log(`  ${"file".padEnd(28)} ${"raw".padStart(9)} ${"brotli".padStart(9)}   reference raw / brotli`);
for (const name of readdirSync(assets).sort()) {
  const kind = name.endsWith(".js") ? "js" : name.endsWith(".css") ? "css" : null;
  if (!kind) continue;
  const bytes = readFileSync(join(assets, name));
  const ref = reference[kind];
  console.log(`  ${("assets/" + name).padEnd(28)} ${fmt(bytes.length)} ${fmt(brotli(bytes))}   ${fmt(ref.raw)} / ${fmt(ref.brotli).trim()}`);
}
