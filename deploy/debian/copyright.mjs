// Writes the package's copyright file: node copyright.mjs HEADER PAGE OUTPUT. HEADER is the
// part about palaverly and the server; the libraries the built PAGE bundles follow it, taken
// from the licence comments web/build-page.mjs put before each library's code, so that the
// file cannot name another set of libraries than the page holds.
import { readFileSync, writeFileSync } from "node:fs";

const [header, page, output] = process.argv.slice(2);
if (!output) {
  console.error("usage: node copyright.mjs HEADER PAGE OUTPUT");
  process.exit(2);
}

const SEPARATOR = "\n\n----------------------------------------\n\n";
// Debian ships the Apache License's text once for every package, and its policy asks a
// package's copyright file to point there rather than repeat it.
const APACHE_2 = /^\s*Apache License\s+Version 2\.0, January 2004[\s\S]*?END OF TERMS AND CONDITIONS[\s\S]*?limitations under the License\.\s*$/m;
const APACHE_2_REFERENCE =
  "The Apache License, Version 2.0. On Debian systems its complete text is in\n/usr/share/common-licenses/Apache-2.0.";
const html = readFileSync(page, "utf8");
const libraries = [];
// Each library's code starts with its own banner (name, holders, licence) after the comment.
for (const [, comment, banner] of html.matchAll(/<script>\n\/\*!\n([\s\S]*?)\n\*\/\n(\/\*![\s\S]*?\*\/)?/g)) {
  for (const part of comment.split(SEPARATOR)) {
    const heading = /^(\S+) (\S+) \((.+)\)\n\n/.exec(part);
    if (!heading) {
      console.error(`copyright: a licence comment of ${page} does not start with "NAME VERSION (LICENCE)"`);
      process.exit(1);
    }
    const text = part.slice(heading[0].length).replace(APACHE_2, APACHE_2_REFERENCE);
    libraries.push({ name: heading[1], version: heading[2], license: heading[3], banner, text });
  }
}
if (libraries.length === 0) {
  console.error(`copyright: ${page} holds no licence comment; is it the built page (web/dist/index.html)?`);
  process.exit(1);
}

// A build bundles several packages under one banner, which goes with the first of them.
let lastBanner;
const sections = libraries.map(({ name, version, license, banner, text }) => {
  const title = `${name} ${version}, licence: ${license}`;
  const notice = banner && banner !== lastBanner ? `The code's own notice: ${banner}\n\n` : "";
  lastBanner = banner;
  return `${title}\n${"-".repeat(title.length)}\n\n${notice}${text.trim()}\n`;
});
writeFileSync(output, `${readFileSync(header, "utf8").trimEnd()}\n\n${sections.join("\n")}`);
