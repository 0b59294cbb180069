// Runs the browser tests: node tests/e2e/run.mjs (after npm ci in tests/e2e). The server comes
// from PALAVERLY_E2E_SERVER or build-test/palaverly, the page from PALAVERLY_E2E_PAGE or
// web/dist/index.html (web/build-page.mjs builds it), Chromium from PATH (or
// PALAVERLY_E2E_CHROMIUM), nginx from PATH or /usr/sbin (or PALAVERLY_E2E_NGINX); output such as
// the screenshot goes to PALAVERLY_E2E_OUTPUT or build-test/e2e. The exit status is non-zero when
// a test fails.
//
// Each file starts a room of its own (server, fake gateways, browser) on ports of its own, so
// files run side by side in processes of their own, a third as many at once as there are cores
// (PALAVERLY_E2E_JOBS, 1 to 5): on a small machine one after another, as timing-sensitive tests
// need. Each file's report is printed whole once it ends.
import { spawn } from "node:child_process";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { missingPrerequisites } from "./lib/config.mjs";

// A hang anywhere must still end the run, well inside CI's time.
const RUN_DEADLINE_MS = 4 * 60 * 1000;

// The longest first, so that the run is not left waiting for one started last.
const FILES = [
  "chat.test.mjs",
  "living.test.mjs",
  "people.test.mjs",
  "stop_agents.test.mjs",
  "markdown.test.mjs",
  "demo_agent_tool.test.mjs",
  "streaming.test.mjs",
  "notifications.test.mjs",
  "reload.test.mjs",
  "history.test.mjs",
  "presence.test.mjs",
  "names.test.mjs",
  "access_key.test.mjs",
  "proxy.test.mjs",
  "screenshot.test.mjs",
];

const missing = missingPrerequisites();
if (missing.length > 0) {
  for (const what of missing) console.error(`e2e: missing ${what}`);
  process.exit(1);
}

function jobCount() {
  const asked = Number.parseInt(process.env.PALAVERLY_E2E_JOBS ?? "", 10);
  if (Number.isInteger(asked) && asked > 0) return asked;
  return Math.min(5, Math.max(1, Math.floor(os.availableParallelism() / 3)));
}

const here = path.dirname(fileURLToPath(import.meta.url));
const running = new Set();

setTimeout(() => {
  console.error(`e2e: still running after ${RUN_DEADLINE_MS / 1000} s; stopped`);
  for (const child of running) child.kill("SIGKILL");
  process.exit(1);
}, RUN_DEADLINE_MS).unref();

function runFile(file) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(process.execPath, [path.join(here, file)], { stdio: ["ignore", "pipe", "pipe"] });
    running.add(child);
    const output = [];
    child.stdout.on("data", (chunk) => output.push(chunk));
    child.stderr.on("data", (chunk) => output.push(chunk));
    child.on("close", (code, signal) => {
      running.delete(child);
      const seconds = ((Date.now() - started) / 1000).toFixed(1);
      process.stdout.write(`# ---- ${file} ----\n${Buffer.concat(output).toString()}`);
      const passed = code === 0;
      console.log(`# ${file}: ${passed ? "passed" : `FAILED (${signal ?? `exit ${code}`})`} in ${seconds} s`);
      resolve(passed);
    });
  });
}

const queue = [...FILES];
const failed = [];
async function worker() {
  while (queue.length > 0) {
    const file = queue.shift();
    if (!(await runFile(file))) failed.push(file);
  }
}
await Promise.all(Array.from({ length: Math.min(jobCount(), FILES.length) }, worker));

if (failed.length > 0) {
  console.error(`e2e: failed: ${failed.join(", ")}`);
  process.exit(1);
}
console.log(`e2e: all ${FILES.length} files passed`);
