// The page reads the chat log's past by cursor: scrolling back through the group's older
// history to its start, each message into its own room, and a search that finds a message older
// than the join's history and shows the conversation around it.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { launchBrowser } from "./lib/browser.mjs";
import { People } from "./lib/room.mjs";
import { Server } from "./lib/server.mjs";

const TEST_TIMEOUT_MS = 60_000;
const LOGGED = 1000;
const HERON = 7;  // the line that mentions the heron, far older than the join's 100
const DM = "dm:ana-zarel";
// Every 50th line, older than the join's history, is ana's to Zarel in her direct room.
const isDirect = (i) => i % 50 === 45 && i < LOGGED - 100;

// Two days of a conversation among three people, 500 lines a day, one a minute.
function loggedLine(i) {
  const minutes = i % 500;
  const day = i < 500 ? "2026-12-19" : "2026-12-20";
  const stamp = `${day} ${String(Math.floor(minutes / 60)).padStart(2, "0")}:${String(minutes % 60).padStart(2, "0")}:00`;
  if (isDirect(i)) return `[${stamp}] [ana] [room: ${DM}] ana to Zarel ${i}\n`;
  const text = i === HERON ? "the blue Heron nests by the river" : `line ${i}`;
  return `[${stamp}] [${["ana", "ben", "cy"][i % 3]}] ${text}\n`;
}
const indices = Array.from({ length: LOGGED }, (_, i) => i);
const groupTexts = indices.filter((i) => !isDirect(i)).map((i) => (i === HERON ? "the blue Heron nests by the river" : `line ${i}`));
const directTexts = indices.filter(isDirect).map((i) => `ana to Zarel ${i}`);

describe("older history and search", { timeout: 180_000 }, () => {
  let server;
  let browser;
  let people;

  before(async () => {
    let log = "";
    for (let i = 0; i < LOGGED; i++) log += loggedLine(i);
    // Agents that stay quiet: the live message of a test is the room's last word.
    server = new Server({ chatLog: log, environment: { PALAVERLY_OPENCLAW: "/bin/true" } });
    await server.start();
    browser = await launchBrowser();
    people = new People(browser, server.baseURL);
  });

  afterEach(async () => {
    await people.leave();
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
  });

  const person = (name) => people.join(name);

  test("scrolling back reaches the start of the conversation, every line once and in order, the view kept", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice");
    const texts = () => alice.pane("group").locator(".msg .text").allTextContents();
    await alice.message("group", `line ${LOGGED - 1}`).waitFor();
    assert.equal((await texts()).length, 100, "the join replays the last 100 lines");
    await alice.say("a live message");
    await alice.message("group", "a live message").waitFor();

    const pane = alice.pane("group");
    // Each older page is held until the view has been measured with the request out.
    let requested = () => {};
    let release = () => {};
    await alice.page.route("**/api/history?before=*", async (route) => {
      const held = new Promise((resolve) => { release = resolve; });
      requested();
      await held;
      await route.continue();
    });
    for (let page = 0; page < 20; page++) {
      if ((await pane.locator(".older").textContent()) === "start of the conversation") break;
      // The oldest message on screen stays where it was while older ones come in above it.
      const text = await pane.locator(".msg .text").first().textContent();
      const kept = alice.message("group", text).first();
      const count = await pane.locator(".msg").count();
      const asked = new Promise((resolve) => { requested = resolve; });
      await pane.evaluate((node) => { node.scrollTop = 0; });
      await asked;
      const top = (await kept.boundingBox()).y;
      release();
      await alice.page.waitForFunction(([selector, n]) => document.querySelectorAll(selector).length > n || document.querySelector(".pane[data-room=group] .older").textContent === "start of the conversation", [".pane[data-room=group] .msg", count]);
      const now = (await kept.boundingBox()).y;
      assert.ok(Math.abs(now - top) < 40, `the view jumped from ${top} to ${now} when older messages came above "${text}"`);
    }
    assert.equal(await pane.locator(".older").textContent(), "start of the conversation");
    assert.deepEqual(await texts(), [...groupTexts, "a live message"]);
    // Ana's direct room is hers alone.
    assert.equal(await alice.page.locator(".msg", { hasText: "ana to Zarel" }).count(), 0);
    assert.equal(await alice.roomButton(DM).count(), 0);
    // One divider per day, whatever the pages the days were split across.
    const days = await pane.locator(".day").allTextContents();
    assert.equal(days.length, 3, days.join(", "));
    assert.equal(new Set(days).size, 3, days.join(", "));
  });

  test("older pages put each message in its own room, in order, as the group scrolls back", { timeout: TEST_TIMEOUT_MS }, async () => {
    const ana = await person("ana");
    const pane = ana.pane("group");
    await ana.message("group", `line ${LOGGED - 1}`).waitFor();
    for (let page = 0; page < 20; page++) {
      if ((await pane.locator(".older").textContent()) === "start of the conversation") break;
      const count = await pane.locator(".msg").count();
      await pane.evaluate((node) => { node.scrollTop = 0; });
      await ana.page.waitForFunction((n) => document.querySelectorAll(".pane[data-room=group] .msg").length > n || document.querySelector(".pane[data-room=group] .older").textContent === "start of the conversation", count);
    }
    assert.equal(await pane.locator(".older").textContent(), "start of the conversation");
    assert.deepEqual(await ana.pane(DM).locator(".msg .text").allTextContents(), directTexts);
    // What the test before said live comes after them.
    assert.deepEqual((await pane.locator(".msg .text").allTextContents()).slice(0, groupTexts.length), groupTexts);
    // Her own past, not news.
    assert.equal(await ana.roomButton(DM).locator(".unread").isHidden(), true);
  });

  test("a search finds a message older than the history, whatever its case, and shows it in context", { timeout: TEST_TIMEOUT_MS }, async () => {
    const bob = await person("bob");
    await bob.message("group", `line ${LOGGED - 1}`).waitFor();
    assert.equal(await bob.message("group", "Heron").count(), 0, "the heron is not in the join's history");

    await bob.page.locator("#search-input").fill("BLUE HERON");
    await bob.page.locator("#search-input").press("Enter");
    const results = bob.page.locator(".search-view .results button");
    await results.first().waitFor();
    assert.equal(await results.count(), 1);
    assert.match(await results.first().textContent(), /ben.*the blue Heron nests by the river/s);
    await bob.page.locator(".search-view .older", { hasText: "start of the conversation" }).waitFor();

    await results.first().click();
    const marked = bob.page.locator(".search-view .msg.marked");
    await marked.waitFor();
    assert.equal(await marked.locator(".text").textContent(), "the blue Heron nests by the river");
    const context = await bob.page.locator(".search-view .msg .text").allTextContents();
    assert.deepEqual(context, groupTexts.slice(0, HERON + 26), "the lines before it and the 25 after it");
    assert.ok(await marked.isVisible());

    await bob.page.getByRole("button", { name: "Back to results" }).click();
    await results.first().waitFor();
    await bob.page.locator("#search-input").press("Escape");
    assert.ok(await bob.page.locator(".search-view").isHidden());
  });

  test("where an older page meets the join's history, one sender's run keeps one header", { timeout: TEST_TIMEOUT_MS }, async () => {
    // 130 lines of ana's within a minute: the join draws the last 100, the older page the rest.
    let log = "";
    for (let i = 0; i < 130; i++) log += `[2026-12-20 09:0${Math.floor(i / 60)}:${String(i % 60).padStart(2, "0")}] [ana] run ${i}\n`;
    const own = new Server({ chatLog: log, environment: { PALAVERLY_OPENCLAW: "/bin/true" } });
    await own.start();
    const others = new People(browser, own.baseURL);
    try {
      const dee = await others.join("dee");
      const pane = dee.pane("group");
      await dee.message("group", "run 129").waitFor();
      await pane.evaluate((node) => { node.scrollTop = 0; });
      await pane.locator(".older", { hasText: "start of the conversation" }).waitFor();
      assert.equal(await pane.locator(".msg").count(), 130);
      const headed = await pane.locator(".msg:not(.cont) .text").allTextContents();
      assert.deepEqual(headed, ["run 0"], "only the run's first message has the sender's header");
      await others.leave();
    } finally {
      await own.dispose();
    }
  });

  test("a search that finds nothing says so, and a server error is shown", { timeout: TEST_TIMEOUT_MS }, async () => {
    const cy = await person("cy");
    await cy.page.locator("#search-input").fill("no such words anywhere");
    await cy.page.locator("#search-input").press("Enter");
    await cy.page.locator(".search-view .older", { hasText: "No messages found." }).waitFor();
    await cy.page.locator("#search-input").fill("x".repeat(150) + "y".repeat(50));
    await cy.page.route("**/api/search?*", (route) => route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: "bad q\n" }));
    await cy.page.locator("#search-input").press("Enter");
    await cy.page.locator(".search-view .search-status", { hasText: "Search failed: bad q" }).waitFor();
  });
});
