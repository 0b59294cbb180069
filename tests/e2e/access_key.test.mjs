// A room with an access key, as a person meets it: the page asks for the key beside the name,
// says why a name is refused, keeps only the session cookie, lets the person log out, and asks
// again when the key changes.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { ACTION_TIMEOUT_MS, Person, launchBrowser } from "./lib/browser.mjs";
import { Server } from "./lib/server.mjs";

const KEY = "a key only the team knows 9f3c";
const TEST_TIMEOUT_MS = 45_000;

describe("the access key in the page", { timeout: 120_000 }, () => {
  let server;
  let browser;
  let contexts = [];

  before(async () => {
    server = new Server({ environment: { PALAVERLY_ACCESS_KEY: KEY, PALAVERLY_OPENCLAW: "/bin/true" } });
    await server.start();
    browser = await launchBrowser();
  });

  afterEach(async () => {
    for (const context of contexts) await context.close();
    contexts = [];
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
  });

  async function open() {
    const context = await browser.newContext({ baseURL: server.baseURL });
    context.setDefaultTimeout(ACTION_TIMEOUT_MS);
    contexts.push(context);
    const page = await context.newPage();
    const person = new Person(context, page, "dana");
    await page.goto("/");
    return person;
  }

  test("asks for the key beside the name, refuses a wrong one, and keeps only the cookie", { timeout: TEST_TIMEOUT_MS }, async () => {
    const dana = await open();
    const { page } = dana;
    await page.locator("#name-dialog[open] #key-input:visible").waitFor();
    await page.locator("#name-input").fill("dana");
    await page.locator("#key-input").fill("not the key");
    await page.locator("#key-input").press("Enter");
    await page.locator("#name-error", { hasText: "That is not the room's access key." }).waitFor();
    assert.ok(await page.locator("#name-dialog[open]").isVisible());

    await page.locator("#key-input").fill(KEY);
    await page.locator("#join").click();
    await dana.waitConnected();
    await dana.say("inside with the key");
    await dana.message("group", "inside with the key").waitFor();

    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }) + document.cookie);
    assert.ok(!stored.includes(KEY), "the key is kept nowhere the page can read");
    const [cookie] = (await dana.context.cookies()).filter((c) => c.name === "palaverly_session");
    assert.ok(cookie && cookie.httpOnly && cookie.sameSite === "Strict");
    assert.ok(!cookie.value.includes(KEY));
    assert.ok(!dana.requests.some((url) => url.includes(encodeURIComponent(KEY)) || url.includes(KEY)), "the key in no URL");

    // Back later: the name and the session are remembered, nothing is asked.
    await page.reload();
    await dana.waitConnected();
    assert.ok(await page.locator("#name-dialog[open]").isHidden());

    await page.locator("#logout").click();
    await page.locator("#name-dialog[open] #key-input:visible").waitFor();
    assert.equal(await page.locator("#name-input").inputValue(), "dana");
    dana.assertHealthy();
  });

  test("a name the server refuses is told beside the key: the system's at once, an agent's once the key opens the door", { timeout: TEST_TIMEOUT_MS }, async () => {
    const dana = await open();
    const { page } = dana;
    await page.locator("#name-dialog[open] #key-input:visible").waitFor();
    await page.locator("#name-input").fill("SYSTEM");
    await page.locator("#key-input").fill(KEY);
    await page.locator("#key-input").press("Enter");
    await page.locator("#name-error", { hasText: "\"system\" is the server's own name" }).waitFor();
    assert.ok(!dana.requests.some((url) => url.endsWith("/api/login")), "a key spent on a refused name");

    await page.locator("#name-input").fill("ovet");
    await page.locator("#join").click();
    await page.locator("#name-error", { hasText: "\"Ovet\" is an agent's name" }).waitFor();
    assert.ok(await page.locator("#key-field").isHidden(), "the key was taken");
    await page.locator("#name-input").fill("dana");
    await page.locator("#join").click();
    await dana.waitConnected();
    assert.equal(await page.locator("#me-name").textContent(), "dana");
    dana.assertHealthy();
  });

  test("a room without a key asks for none and offers no logout", { timeout: TEST_TIMEOUT_MS }, async () => {
    const open_ = new Server({ environment: { PALAVERLY_OPENCLAW: "/bin/true" } });
    await open_.start();
    try {
      const context = await browser.newContext({ baseURL: open_.baseURL });
      contexts.push(context);
      const page = await context.newPage();
      await page.goto("/");
      await page.locator("#name-dialog[open]").waitFor();
      assert.ok(await page.locator("#key-field").isHidden());
      await page.locator("#name-input").fill("erin");
      await page.locator("#name-input").press("Enter");
      await page.locator('#connection[data-state="online"]').waitFor();
      assert.ok(await page.locator("#logout").isHidden());
    } finally {
      await open_.dispose();
    }
  });

  test("a key changed while the page is open ends the session and the page asks again", { timeout: TEST_TIMEOUT_MS }, async () => {
    const dana = await open();
    await dana.page.locator("#name-input").fill("dana");
    await dana.page.locator("#key-input").fill(KEY);
    await dana.page.locator("#key-input").press("Enter");
    await dana.waitConnected();

    server.environment = { ...server.environment, PALAVERLY_ACCESS_KEY: KEY + " new" };
    try {
      await server.restart();
      await dana.page.locator("#name-dialog[open] #key-input:visible").waitFor({ timeout: 20_000 });
      await dana.page.locator("#key-input").fill(KEY + " new");
      await dana.page.locator("#key-input").press("Enter");
      await dana.waitConnected();
      await dana.say("back with the new key");
      await dana.message("group", "back with the new key").waitFor();
    } finally {
      server.environment = { ...server.environment, PALAVERLY_ACCESS_KEY: KEY };
      await server.restart();
    }
  });
});
