// Exits non-zero, naming the package, unless the build's and tests' tools load with their native
// parts: npm can leave out an optional per-platform package and still report success, and every
// later build would then fail inside Vite. scripts/build-web.sh installs the packages again then.
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);

const checks = [
  ["rollup", () => require("rollup")],
  ["esbuild", () => require("esbuild").transformSync("let a = 1")],
  ["lightningcss", () => require("lightningcss")],
  ["@tailwindcss/oxide", () => require("@tailwindcss/oxide")],
  ["vitest", () => require.resolve("vitest/package.json")],
  ["jsdom", () => require.resolve("jsdom")],
  ["typescript", () => require.resolve("typescript")],
];

let whole = true;
for (const [name, load] of checks) {
  try {
    load();
  } catch (error) {
    whole = false;
    console.error(`${name} does not load: ${String(error.message).split("\n")[0]}`);
  }
}
process.exit(whole ? 0 : 1);
