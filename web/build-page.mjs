// Writes the chat page with its libraries inlined: node build-page.mjs [OUTPUT], after npm ci
// in web/. The server serves this one file for every page path and nothing else, so the page
// cannot fetch a script from anywhere. Each "<!-- inline: PACKAGE -->" line of index.html
// becomes a script element holding the package's browser build, with the license texts of the
// package and of what its build bundles in a comment before the code. The page's policy then
// admits its script elements by their hashes in place of 'unsafe-inline', which the server also
// sends as a header. OUTPUT defaults to web/dist/index.html.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, "node_modules");

// markdown-it's browser build carries its own dependencies (entities, linkify-it, mdurl,
// punycode.js, uc.micro), so their licenses travel with it; argparse is only its command line's.
const libraries = {
  "markdown-it": {
    file: "dist/browser/markdown-it.umd.min.js",
    licensed: ["markdown-it", "entities", "linkify-it", "mdurl", "punycode.js", "uc.micro"],
  },
  dompurify: {
    file: "dist/purify.min.js",
    licensed: ["dompurify"],
  },
};

const PLACEHOLDER = /^<!-- inline: ([a-z0-9.-]+) -->$/gm;

function fail(message) {
  console.error(`build-page: ${message}`);
  process.exit(1);
}

function packageJson(name) {
  try {
    return JSON.parse(readFileSync(path.join(modules, name, "package.json"), "utf8"));
  } catch {
    fail(`${name} is not installed in web/node_modules (run npm ci in web/)`);
  }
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
// "<script" makes it skip the real end tag. Such text in library code sits in strings, template
// literals or regular expressions, where \x3C stands for "<" just as well.
function harmless(code) {
  return code.replace(/<(?=!--|\/?script)/gi, "\\x3C");
}

function inlined(name) {
  const library = libraries[name];
  if (!library) fail(`index.html asks for ${name}, which is not one of ${Object.keys(libraries).join(", ")}`);
  const file = path.join(modules, name, library.file);
  let code;
  try {
    code = readFileSync(file, "utf8");
  } catch {
    fail(`${path.relative(here, file)} is missing (run npm ci in web/)`);
  }
  code = harmless(code);
  try {
    new vm.Script(code, { filename: `${name}/${library.file}` });
  } catch (error) {
    fail(`${name} no longer parses once made safe to inline: ${error.message}`);
  }
  const script = `${licenseComment(library.licensed)}\n${code}`;
  if (/<!--|<\/?script/i.test(script)) fail(`${name} still holds markup a script element cannot`);
  return `<script>\n${script}\n</script>`;
}

const output = path.resolve(process.argv[2] || path.join(here, "dist", "index.html"));
const page = readFileSync(path.join(here, "index.html"), "utf8");
const seen = [];
const built = page.replace(PLACEHOLDER, (line, name) => {
  seen.push(name);
  // A function, so that "$" in library code is not read as a replacement pattern.
  return inlined(name);
});
for (const name of Object.keys(libraries)) {
  const count = seen.filter((each) => each === name).length;
  if (count !== 1) fail(`index.html has ${count} places for ${name}, not one`);
}
// A browser hashes a script element's text exactly as it stands between its tags, as UTF-8.
const scripts = [...built.matchAll(/<script>([\s\S]*?)<\/script>/g)].map(([, code]) => code);
if (scripts.length !== (built.match(/<script/gi) || []).length) fail("index.html has a script element with attributes");
const hashes = scripts.map((code) => `'sha256-${createHash("sha256").update(code, "utf8").digest("base64")}'`);
const POLICY = /(<meta http-equiv="Content-Security-Policy" content="[^"]*\bscript-src )'unsafe-inline'/;
if (!POLICY.test(built)) fail("index.html's policy has no script-src 'unsafe-inline' for the scripts' hashes");
const secured = built.replace(POLICY, (match, start) => `${start}${hashes.join(" ")}`);
mkdirSync(path.dirname(output), { recursive: true });
writeFileSync(output, secured);
console.log(`build-page: wrote ${path.relative(process.cwd(), output) || output} (${secured.length} bytes)`);
