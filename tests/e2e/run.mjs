// Runs the browser tests: node tests/e2e/run.mjs (after npm ci in tests/e2e). The server comes
// from PALAVERLY_E2E_SERVER or build-test/palaverly, the page from PALAVERLY_E2E_PAGE or
// web/dist/index.html (web/build-page.mjs builds it), Chromium from PATH (or
// PALAVERLY_E2E_CHROMIUM), nginx from PATH or /usr/sbin (or PALAVERLY_E2E_NGINX); output such as
// the screenshot goes to PALAVERLY_E2E_OUTPUT or build-test/e2e. The exit status is non-zero when
// a test fails.
import { missingPrerequisites } from "./lib/config.mjs";

// A hang anywhere must still end the run, well inside CI's time.
const RUN_DEADLINE_MS = 4 * 60 * 1000;

const missing = missingPrerequisites();
if (missing.length > 0) {
  for (const what of missing) console.error(`e2e: missing ${what}`);
  process.exit(1);
}

setTimeout(() => {
  console.error(`e2e: still running after ${RUN_DEADLINE_MS / 1000} s; stopped`);
  process.exit(1);
}, RUN_DEADLINE_MS).unref();

await import("./demo_agent_tool.test.mjs");
await import("./chat.test.mjs");
await import("./stop_agents.test.mjs");
await import("./streaming.test.mjs");
await import("./notifications.test.mjs");
await import("./markdown.test.mjs");
await import("./history.test.mjs");
await import("./access_key.test.mjs");
await import("./screenshot.test.mjs");
await import("./proxy.test.mjs");
