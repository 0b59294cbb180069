// Writes the chat page as the server serves it: node build-page.mjs [OUTPUT], after npm ci in
// web/. The server serves this one file for every page path and nothing else, so the page
// cannot fetch a script or a style sheet from anywhere: src/page.html's
// "<!-- inline: page.css -->" line becomes the style sheet src/page.css, and its
// "<!-- inline: main.js -->" line one script element holding src/main.js with every module it
// imports, markdown-it and DOMPurify included, bundled by esbuild; the license texts of each
// package bundled in stand in a comment before the code. The page's policy then admits its
// script element by its hash in place of 'unsafe-inline', and the server sends the same
// policy as a header. OUTPUT defaults to web/dist/index.html.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.join(here, "src");
const modules = path.join(here, "node_modules");

function fail(message) {
  console.error(`build-page: ${message}`);
  process.exit(1);
}

let esbuild;
try {
  esbuild = await import("esbuild");
} catch {
  fail("esbuild is not installed in web/node_modules (run npm ci in web/)");
}

function packageJson(name) {
  try {
    return JSON.parse(readFileSync(path.join(modules, name, "package.json"), "utf8"));
  } catch {
    fail(`${name} is not installed in web/node_modules (run npm ci in web/)`);
  }
}

// The packages whose files esbuild took in, from its account of the inputs.
function bundledPackages(metafile) {
  const names = new Set();
  for (const input of Object.keys(metafile.inputs)) {
    const parts = input.split("/");
    const at = parts.lastIndexOf("node_modules");
    if (at < 0) continue;
    names.add(parts[at + 1].startsWith("@") ? `${parts[at + 1]}/${parts[at + 2]}` : parts[at + 1]);
  }
  return [...names].sort();
}

function licenseComment(names) {
  const parts = [];
  for (const name of names) {
    const { version, license } = packageJson(name);
    const dir = path.join(modules, name);
    const files = readdirSync(dir).filter((file) => /^licen[cs]e/i.test(file)).sort();
    if (files.length === 0) fail(`${name} has no license file`);
    const texts = files.map((file) => readFileSync(path.join(dir, file), "utf8").trim());
    parts.push(`${name} ${version} (${license})\n\n${texts.join("\n\n")}`);
  }
  const body = parts.join("\n\n----------------------------------------\n\n");
  if (body.includes("*/")) fail(`a license text of ${names.join(", ")} would end its comment`);
  return `/*!\n${body}\n*/`;
}

// Inside a script element the HTML parser ends the script at "</script", and "<!--" followed by
// "<script" makes it skip the real end tag. esbuild writes such text in strings as escapes
// already; what is left (a regular expression) takes \x3C for "<" just as well.
function harmless(code) {
  return code.replace(/<(?=!--|\/?script)/gi, "\\x3C");
}

async function bundle() {
  let result;
  try {
    result = await esbuild.build({
      entryPoints: [path.join(source, "main.js")],
      bundle: true,
      write: false,
      format: "iife",
      platform: "browser",
      target: ["es2022"],
      minify: true,
      charset: "utf8",
      legalComments: "none",
      metafile: true,
      logLevel: "silent",
    });
  } catch (error) {
    const first = error.errors?.[0];
    fail(first ? `${first.location?.file ?? ""}:${first.location?.line ?? ""}: ${first.text}` : error.message);
  }
  const code = harmless(result.outputFiles[0].text.trim());
  try {
    new vm.Script(code, { filename: "main.js" });
  } catch (error) {
    fail(`the bundle no longer parses once made safe to inline: ${error.message}`);
  }
  const script = `${licenseComment(bundledPackages(result.metafile))}\n${code}`;
  if (/<!--|<\/?script/i.test(script)) fail("the bundle still holds markup a script element cannot");
  return `<script>\n${script}\n</script>`;
}

function styleSheet() {
  const css = readFileSync(path.join(source, "page.css"), "utf8").trim();
  if (/<\/style/i.test(css)) fail("page.css holds </style, which would end its element");
  return css;
}

function place(page, line, content) {
  const marker = `<!-- inline: ${line} -->`;
  const count = page.split(marker).length - 1;
  if (count !== 1) fail(`page.html has ${count} places for ${line}, not one`);
  // A function, so that "$" in the content is not read as a replacement pattern.
  return page.replace(marker, () => content);
}

const output = path.resolve(process.argv[2] || path.join(here, "dist", "index.html"));
let built = readFileSync(path.join(source, "page.html"), "utf8");
built = place(built, "page.css", styleSheet());
built = place(built, "main.js", await bundle());
if (/<!-- inline:/.test(built)) fail("page.html has a place for something the build does not know");

// A browser hashes a script element's text exactly as it stands between its tags, as UTF-8.
const scripts = [...built.matchAll(/<script>([\s\S]*?)<\/script>/g)].map(([, code]) => code);
if (scripts.length !== (built.match(/<script/gi) || []).length) fail("page.html has a script element with attributes");
const hashes = scripts.map((code) => `'sha256-${createHash("sha256").update(code, "utf8").digest("base64")}'`);
const POLICY = /(<meta http-equiv="Content-Security-Policy" content="[^"]*\bscript-src )'unsafe-inline'/;
if (!POLICY.test(built)) fail("page.html's policy has no script-src 'unsafe-inline' for the scripts' hashes");
const secured = built.replace(POLICY, (match, start) => `${start}${hashes.join(" ")}`);
mkdirSync(path.dirname(output), { recursive: true });
writeFileSync(output, secured);
console.log(`build-page: wrote ${path.relative(process.cwd(), output) || output} (${Buffer.byteLength(secured)} bytes)`);
