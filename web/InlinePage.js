// Writes the page: the template with the style sheet, the page's scripts
// (one file for each job, in the order given, each needing only those before
// it, inside one function so that their names stay the page's own) and the
// workers' two texts put in the places marked for them (the converter's:
// the emscripten module, then the worker script; the zip's: the zip writer,
// then its worker script), and the content security policy given the
// SHA-256 of the inline script and style, so that the policy allows exactly
// these and nothing inline besides. The workers' texts are not run as the
// page's scripts: the page starts each worker from a Blob of its text.
//
//   node InlinePage.js TEMPLATE STYLE MODULE WORKER ZIP ZIP_WORKER OUTPUT SCRIPT...
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");

const [template, style, moduleFile, worker, zip, zipWorker, output, ...scripts] =
    process.argv.slice(2);
if (scripts.length === 0) {
  console.error(
      "usage: node InlinePage.js TEMPLATE STYLE MODULE WORKER ZIP ZIP_WORKER OUTPUT SCRIPT...");
  process.exit(2);
}
const read = (file) => fs.readFileSync(file, "utf8");
const parts = {
  GORVALE_STYLE: read(style),
  GORVALE_SCRIPT: ['"use strict";', "(() => {", ...scripts.map(read), "})();"].join("\n"),
  GORVALE_WORKER: [read(moduleFile), read(worker)].join("\n"),
  GORVALE_ZIP_WORKER: [read(zip), read(zipWorker)].join("\n"),
};

function Fail(message) {
  console.error("InlinePage.js: " + message);
  process.exit(1);
}

// Inside an HTML script element these would end it early or change how the
// rest is read; inside a style element, its end.
for (const part of ["GORVALE_SCRIPT", "GORVALE_WORKER", "GORVALE_ZIP_WORKER"]) {
  const lowered = parts[part].toLowerCase();
  for (const marker of ["</script", "<!--", "<script"]) {
    if (lowered.includes(marker)) Fail(`the ${part} text holds "${marker}"`);
  }
}
if (parts.GORVALE_STYLE.toLowerCase().includes("</style")) Fail('the style sheet holds "</style"');

let page = read(template);
for (const marker of [...Object.keys(parts), "GORVALE_SCRIPT_HASH", "GORVALE_STYLE_HASH"]) {
  if (page.split(`@${marker}@`).length !== 2) Fail(`the template has not one @${marker}@`);
}
for (const [marker, text] of Object.entries(parts)) page = page.replace(`@${marker}@`, () => text);

// The policy's hashes are of the elements' whole text, as the browser sees it.
const Hash = (text) => "sha256-" + crypto.createHash("sha256").update(text, "utf8").digest("base64");
const Only = (pattern, what) => {
  const found = [...page.matchAll(pattern)];
  if (found.length !== 1) Fail(`the page has ${found.length} ${what}, not one`);
  return found[0][1];
};
const scriptHash = Hash(Only(/<script>([^]*?)<\/script>/g, "inline scripts"));
const styleHash = Hash(Only(/<style>([^]*?)<\/style>/g, "style elements"));
page = page.replace("@GORVALE_SCRIPT_HASH@", scriptHash).replace("@GORVALE_STYLE_HASH@", styleHash);
fs.writeFileSync(output, page);
