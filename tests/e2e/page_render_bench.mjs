// The chat page's first render, measured in the real browser against the real server, for
// pages compared in pairs: node tests/e2e/page_render_bench.mjs PAGE... (after npm ci here; the
// server as for the browser tests). Not one of the tests: run on demand, figures in
// web/README.md.
//
// The room holds 1,500 messages (people and an agent, some of them Markdown); each round opens
// a fresh browser context on each page in turn, the order alternating, and takes the time from
// the navigation's start until the join's history is drawn (its last message in the pane) and
// the socket is open; then the time to scroll back through the older pages until all 1,500
// are drawn. The median and the spread of the rounds are printed for each page, with its size.
import { statSync } from "node:fs";
import path from "node:path";

import { launchBrowser } from "./lib/browser.mjs";
import { Server } from "./lib/server.mjs";

const MESSAGES = 1500;
const ROUNDS = Number.parseInt(process.env.ROUNDS ?? "15", 10);
const LAST = `message ${MESSAGES - 1} of the room`;

const pages = process.argv.slice(2);
if (pages.length === 0) {
  console.error("usage: node page_render_bench.mjs PAGE...");
  process.exit(2);
}

function chatLog() {
  let log = "";
  const people = ["ana", "ben", "cy", "Zarel"];
  for (let i = 0; i < MESSAGES; i++) {
    const minutes = Math.floor(i / 3);
    const stamp = `2026-12-20 ${String(Math.floor(minutes / 60) % 24).padStart(2, "0")}:${String(minutes % 60).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}`;
    const user = people[i % 4];
    const text = i === MESSAGES - 1 ? LAST
      : i % 7 === 0 ? `**note ${i}**: see [the plan](https://example.org/${i}) and \`code ${i}\``
      : i % 11 === 0 ? `a list:\n - item ${i}\n - item ${i + 1}`
      : `message ${i} of the room`;
    log += `[${stamp}] [${user}] ${text}\n`;
  }
  return log;
}

// Runs in the page before its script: notes when the history's last message is drawn with the
// socket open.
function watchFirstRender(last) {
  const done = () => {
    const online = document.querySelector('#connection[data-state="online"]');
    const messages = document.querySelectorAll('.pane[data-room="group"] .msg .text');
    return online && messages.length > 0 && messages[messages.length - 1].textContent === last;
  };
  new MutationObserver((changes, observer) => {
    if (!done()) return;
    window.e2eRendered = performance.now();
    observer.disconnect();
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

const servers = [];
for (const page of pages) {
  const server = new Server({ chatLog: chatLog(), environment: { PALAVERLY_OPENCLAW: "/bin/true" } });
  await server.start();
  const { copyFile } = await import("node:fs/promises");
  await copyFile(page, path.join(server.dir, "index.html"));
  servers.push(server);
}
const browser = await launchBrowser();

async function firstRender(server) {
  const context = await browser.newContext({ baseURL: server.baseURL, viewport: { width: 1440, height: 900 } });
  await context.addInitScript(() => localStorage.setItem("palaverly.user", "reader"));
  await context.addInitScript(watchFirstRender, LAST);
  const page = await context.newPage();
  await page.goto("/");
  await page.waitForFunction(() => window.e2eRendered !== undefined, null, { timeout: 30_000 });
  const ms = await page.evaluate(() => window.e2eRendered);
  // Back to the start: each older page is asked for as the pane's top comes near.
  const started = Date.now();
  for (let i = 0; i < 40; i++) {
    // The count before the scroll: the older page may be drawn before this call returns.
    const count = await page.evaluate(() => {
      const pane = document.querySelector('.pane[data-room="group"]');
      if (pane.querySelector(".older").textContent === "start of the conversation") return -1;
      const drawn = pane.querySelectorAll(".msg").length;
      pane.scrollTop = 0;
      return drawn;
    });
    if (count < 0) break;
    await page.waitForFunction((before) => {
      const pane = document.querySelector('.pane[data-room="group"]');
      return pane.querySelectorAll(".msg").length > before || pane.querySelector(".older").textContent === "start of the conversation";
    }, count);
  }
  const drawn = await page.locator('.pane[data-room="group"] .msg').count();
  if (drawn !== MESSAGES) throw new Error(`${drawn} messages drawn, not ${MESSAGES}`);
  const back = Date.now() - started;
  await context.close();
  return { ms, back };
}

const times = pages.map(() => []);
const backs = pages.map(() => []);
for (let round = 0; round < ROUNDS + 1; round++) {
  const order = pages.map((_, i) => i);
  if (round % 2) order.reverse();
  for (const i of order) {
    const { ms, back } = await firstRender(servers[i]);
    if (round > 0) {  // the first round warms the browser up
      times[i].push(ms);
      backs[i].push(back);
    }
  }
}

const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
for (const [i, page] of pages.entries()) {
  const list = times[i];
  console.log(`${page}: ${statSync(page).size} bytes; first render median ${median(list).toFixed(1)} ms ` +
    `(min ${Math.min(...list).toFixed(1)}, max ${Math.max(...list).toFixed(1)}, ${list.length} rounds); ` +
    `all ${MESSAGES} drawn by scrolling back in ${median(backs[i]).toFixed(0)} ms (min ${Math.min(...backs[i])})`);
}
await browser.close();
for (const server of servers) await server.dispose();
