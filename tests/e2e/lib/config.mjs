// Where the tests find the server, the page, the browser and the place for their output.
import { accessSync, constants, existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

export const serverBinary = process.env.PALAVERLY_E2E_SERVER || path.join(repo, "build-test", "palaverly");
// The page as built from web/src/ with its libraries (web/build-page.mjs).
export const pageFile = process.env.PALAVERLY_E2E_PAGE || path.join(repo, "web", "dist", "index.html");
export const demoTool = path.join(repo, "scripts", "demo-agent-tool");
export const deployedNginxConfig = path.join(repo, "deploy", "nginx.conf");
export const outputDir = process.env.PALAVERLY_E2E_OUTPUT || path.join(repo, "build-test", "e2e");

function isExecutable(file) {
  try {
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

function onPath(name, extraDirs = []) {
  for (const dir of [...(process.env.PATH || "").split(path.delimiter), ...extraDirs]) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    if (isExecutable(candidate)) return candidate;
  }
  return null;
}

// The system's own Chromium, found on PATH: these tests never fetch a browser of their own.
export function findChromium() {
  return process.env.PALAVERLY_E2E_CHROMIUM || onPath("chromium");
}

// Debian's nginx is in /usr/sbin, which a user's PATH often leaves out.
export function findNginx() {
  return process.env.PALAVERLY_E2E_NGINX || onPath("nginx", ["/usr/sbin"]);
}

export function missingPrerequisites() {
  const missing = [];
  if (!isExecutable(serverBinary)) missing.push(`server binary ${serverBinary} (build it, or set PALAVERLY_E2E_SERVER)`);
  if (!existsSync(pageFile)) missing.push(`chat page ${pageFile} (cd web && npm ci && node build-page.mjs, or set PALAVERLY_E2E_PAGE)`);
  if (!findChromium()) missing.push("chromium on PATH (apt-get install chromium, or set PALAVERLY_E2E_CHROMIUM)");
  const nginx = findNginx();
  if (!nginx || !isExecutable(nginx)) missing.push("nginx on PATH or in /usr/sbin (apt-get install nginx, or set PALAVERLY_E2E_NGINX)");
  if (!onPath("openssl")) missing.push("openssl on PATH, for the proxy test's certificate (apt-get install openssl)");
  return missing;
}
