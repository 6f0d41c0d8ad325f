// Fails the build unless ../dist holds exactly the files the shell embeds and
// the pages load: a stray file (a template's logo, a source map) would be
// embedded too, and a missing one would be answered with the main page.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { readPngHeader } from "./png.mjs";

const dist = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "dist");

const fixed = [
  "index.html",
  "splash.html",
  "splash.png",
  "icon.png",
  "sqlserver.svg",
  "mysql.svg",
  "postgresql.svg",
  "mongo.svg",
  "mariadb.svg",
  "oracledb.svg",
  "sqlite.svg",
  "firebird.png",
  "DB2.png",
  "odbcdb.svg",
  "acessdb.svg",
];

const pictures = {
  "splash.png": { width: 1672, height: 941, channels: 3 },
  "icon.png": { width: 512, height: 512, channels: 4 },
  "firebird.png": { width: 90, height: 90, channels: 3 },
  "DB2.png": { width: 500, height: 500, channels: 4 },
};

function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [relative(dist, path).split("\\").join("/")];
  });
}

const problems = [];
const files = listFiles(dist).sort();
const scripts = files.filter((f) => /^assets\/index-[A-Za-z0-9_-]+\.js$/.test(f));
const sheets = files.filter((f) => /^assets\/index-[A-Za-z0-9_-]+\.css$/.test(f));
if (scripts.length !== 1) problems.push(`expected one script module under assets/, found ${scripts.length}`);
if (sheets.length !== 1) problems.push(`expected one style sheet under assets/, found ${sheets.length}`);
for (const name of fixed) if (!files.includes(name)) problems.push(`missing ${name}`);
for (const name of files) {
  if (!fixed.includes(name) && !scripts.includes(name) && !sheets.includes(name)) problems.push(`unexpected ${name}`);
}

for (const [name, want] of Object.entries(pictures)) {
  if (!files.includes(name)) continue;
  const got = readPngHeader(readFileSync(join(dist, name)));
  if (!got || got.width !== want.width || got.height !== want.height || got.channels !== want.channels || got.bitDepth !== 8) {
    problems.push(`${name} should be ${want.width} x ${want.height} with ${want.channels} channels, is ${JSON.stringify(got)}`);
  }
}

if (files.includes("index.html") && scripts.length === 1 && sheets.length === 1) {
  const html = readFileSync(join(dist, "index.html"), "utf8");
  if (!html.includes(`src="/${scripts[0]}"`)) problems.push(`index.html does not load /${scripts[0]}`);
  if (!html.includes(`href="/${sheets[0]}"`)) problems.push(`index.html does not load /${sheets[0]}`);
  for (const part of ['<html lang="en">', '<meta charset="UTF-8"', "<title>database-backup</title>", '<div id="root"></div>']) {
    if (!html.includes(part)) problems.push(`index.html lacks ${part}`);
  }
}

if (files.includes("splash.html")) {
  const html = readFileSync(join(dist, "splash.html"), "utf8");
  for (const part of ['<html lang="en">', "<title>Kestro Starting</title>", '<img src="./splash.png" alt="Kestro"']) {
    if (!html.includes(part)) problems.push(`splash.html lacks ${part}`);
  }
}

if (problems.length > 0) {
  console.error(`dist check failed:\n  ${problems.join("\n  ")}`);
  process.exit(1);
}
console.log(`dist check: ${files.length} files, as the shell expects`);
