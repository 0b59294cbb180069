// Names the server refuses, as the page meets them: the name field says why before anything is
// sent, a refused name saved in the browser is not tried again and again, and the server itself
// refuses the same names on the socket, so that no person's message reads as an agent's, as a
// notice of the system's or as another person's.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { ACTION_TIMEOUT_MS, Person } from "./lib/browser.mjs";
import { startRoom } from "./lib/room.mjs";

const TEST_TIMEOUT_MS = 45_000;

const refused = [
  { kind: "a control character", name: "ali\u0007ce", reason: "A name cannot hold line breaks, tabs or other control characters." },
  { kind: "a tab", name: "ali\tce", reason: "A name cannot hold line breaks, tabs or other control characters." },
  { kind: "\"] \"", name: "Orvik] [x", reason: "A name cannot hold \"] \" (a closing bracket followed by a blank)." },
  { kind: "more than 100 bytes", name: "名".repeat(34), reason: "A name is at most 100 bytes; this one has 102." },
  { kind: "an agent's name in another case", name: "zAREL", reason: "\"Zarel\" is an agent's name; choose another." },
  { kind: "the system's name", name: "System", reason: "\"system\" is the server's own name; choose another." },
];
const accepted = ["Orvik]x", "名".repeat(33), "Zarel's friend"];

describe("names the log can hold and nobody else owns", { timeout: 150_000 }, () => {
  let room;
  let contexts = [];

  before(async () => {
    room = await startRoom();
  });

  afterEach(async () => {
    for (const context of contexts) await context.close();
    contexts = [];
  });

  after(async () => {
    await room?.close();
  });

  // A browser at the page, with `saved` as the name it kept from an earlier visit.
  async function open(saved) {
    const context = await room.browser.newContext({ baseURL: room.server.baseURL });
    context.setDefaultTimeout(ACTION_TIMEOUT_MS);
    contexts.push(context);
    if (saved !== undefined) {
      await context.addInitScript((name) => { if (!localStorage.getItem("palaverly.user")) localStorage.setItem("palaverly.user", name); }, saved);
    }
    const page = await context.newPage();
    const person = new Person(context, page, "someone");
    await page.goto("/");
    return person;
  }

  // Whether the server lets a socket join as `name`: it refuses before the upgrade, so a refused
  // socket closes without having opened.
  const socketOpens = (person, name) => person.page.evaluate((user) => new Promise((resolve) => {
    const socket = new WebSocket(`ws://${location.host}/ws?user=${encodeURIComponent(user)}`);
    socket.onopen = () => { socket.close(); resolve(true); };
    socket.onclose = () => resolve(false);
  }), name);

  test("the name field says why a name is refused, and nothing is sent under it", { timeout: TEST_TIMEOUT_MS }, async () => {
    const someone = await open();
    const { page } = someone;
    await page.locator("#name-dialog[open]").waitFor();
    assert.match(await page.locator("#name-rule").textContent(), /100 bytes.*line break, tab or “\] ”.*agents’ names and “system”/);
    for (const [probes, { kind, name, reason }] of refused.entries()) {
      await page.locator("#name-input").fill(name);
      await page.locator("#name-input").press("Enter");
      await page.locator("#name-error", { hasText: reason }).waitFor();
      assert.equal(await page.locator("#name-input").getAttribute("aria-invalid"), "true", kind);
      assert.ok(await page.locator("#name-dialog[open]").isVisible(), kind);
      assert.equal(someone.sockets.length, probes, `the page opened a socket named with ${kind}`);
      assert.equal(await socketOpens(someone, name), false, `the server took a socket named with ${kind}`);
    }
    // Typing again clears the reason; a name the rule allows joins.
    await page.locator("#name-input").fill("Orvik");
    assert.equal(await page.locator("#name-error").textContent(), "");
    await page.locator("#name-input").press("Enter");
    await someone.waitConnected();
    for (const name of accepted) assert.equal(await socketOpens(someone, name), true, name);
    someone.assertHealthy();
  });

  test("a refused name kept from an earlier visit is asked for again, with the reason, and not retried", { timeout: TEST_TIMEOUT_MS }, async () => {
    const someone = await open("Ovet");
    const { page } = someone;
    await page.locator("#name-dialog[open]").waitFor();
    assert.equal(await page.locator("#name-error").textContent(), "\"Ovet\" is an agent's name; choose another.");
    assert.equal(await page.locator("#name-input").inputValue(), "Ovet");
    assert.equal(await page.locator("#connection").getAttribute("data-state"), "offline");
    // Escape does not leave the dialog for a page that cannot join.
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#name-dialog[open]").isVisible());
    await page.waitForTimeout(2000);
    assert.deepEqual(someone.sockets, [], "the page tried the refused name");

    await page.locator("#name-input").fill("Ovet's neighbour");
    await page.locator("#name-input").press("Enter");
    await someone.waitConnected();
    assert.equal(await page.locator("#me-name").textContent(), "Ovet's neighbour");
    someone.assertHealthy();
  });
});
