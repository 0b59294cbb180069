// The page for someone who lives in the room all day: where the unread messages begin, the
// keys that move between rooms, the room switcher and the enlarged image on a phone, the page
// left without a name, a reconnect with a draft, search's marks, times on hover and focus, and
// every control reached by Tab with its focus shown.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { putImage } from "./lib/browser.mjs";
import { notificationsShown, pageHooks, setHidden } from "./lib/page_hooks.mjs";
import { startRoom } from "./lib/room.mjs";

const GROUP = "group";
const TEST_TIMEOUT_MS = 45_000;
const PHONE = { width: 390, height: 844 };

let counter = 0;
const unique = (text) => `${text} #${++counter}${Math.random().toString(36).slice(2, 6)}`;

describe("living in the room", { timeout: 240_000 }, () => {
  let room;
  let gateways;
  let server;

  const person = (name, options) => room.people.join(name, options);
  const badge = (someone, roomId) => someone.roomButton(roomId).locator(".unread");
  // The pane's scroll, and where the "New" divider stands: the text of the message after it.
  const view = (someone, roomId) => someone.pane(roomId).evaluate((pane) => {
    const divider = pane.querySelector(".new-divider");
    const next = divider && divider.nextElementSibling;
    return {
      scrollTop: pane.scrollTop,
      dividers: pane.querySelectorAll(".new-divider").length,
      firstNew: next ? next.querySelector(".text")?.textContent ?? "" : null,
      firstNewNamed: next ? !next.classList.contains("cont") : null,
      dividerInView: divider ? divider.getBoundingClientRect().top >= pane.getBoundingClientRect().top - 1 &&
        divider.getBoundingClientRect().bottom <= pane.getBoundingClientRect().bottom + 1 : false,
      atEnd: pane.scrollHeight - pane.scrollTop - pane.clientHeight < 60,
    };
  });

  async function saysMany(someone, prefix, count) {
    const texts = Array.from({ length: count }, (_, i) => unique(`${prefix} ${i + 1}`));
    for (const text of texts) await someone.say(text);
    return texts;
  }

  before(async () => {
    room = await startRoom();
    ({ gateways, server } = room);
  });

  afterEach(async () => {
    await room.people.leave();
    gateways.setReplies({});
  });

  after(async () => {
    await room?.close();
  });

  test("back in a room scrolled up: the old position, the pill and the badge count the same messages, the divider above the first", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice");
    const bob = await person("bob");
    const earlier = await saysMany(bob, "earlier", 30);
    await alice.message(GROUP, earlier.at(-1)).waitFor();
    const pane = alice.pane(GROUP);
    await pane.evaluate((node) => { node.scrollTop = 200; });
    await alice.page.waitForFunction(() => document.querySelector(".pane[data-room=group]").scrollTop === 200);

    await alice.openRoom("dm:alice-zarel");
    const fresh = await saysMany(bob, "while away", 10);
    await alice.message(GROUP, fresh.at(-1)).waitFor({ state: "attached" });
    assert.equal(await badge(alice, GROUP).textContent(), "10");

    await alice.openRoom(GROUP);
    const back = await view(alice, GROUP);
    assert.ok(Math.abs(back.scrollTop - 200) <= 2, `the view is back where it was, not at ${back.scrollTop}`);
    assert.deepEqual([back.dividers, back.firstNew, back.firstNewNamed], [1, fresh[0], true], "one divider, above the first new message, its sender named");
    assert.equal(await alice.page.locator("#jump").textContent(), "10 new messages ↓");
    assert.equal(await badge(alice, GROUP).isHidden(), true, "the room on screen counts on its pill");

    // The pill leads to the divider first, then to the end, where the messages are read.
    await alice.page.locator("#jump").click();
    assert.equal((await view(alice, GROUP)).dividerInView, true);
    if (await alice.page.locator("#jump").count()) await alice.page.locator("#jump").click();
    await alice.page.locator("#jump").waitFor({ state: "detached" });
    assert.equal((await view(alice, GROUP)).atEnd, true);
    await alice.openRoom("dm:alice-zarel");
    assert.equal(await badge(alice, GROUP).isHidden(), true);
    assert.equal(await alice.page.locator(".pane[data-room=group] .new-divider").count(), 0, "a read divider goes once the room is left");
  });

  test("back in a room left at its end: the view at the divider, and Alt+Shift+Down reaches it without the mouse", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice");
    const bob = await person("bob");
    const earlier = await saysMany(bob, "before", 25);
    await alice.message(GROUP, earlier.at(-1)).waitFor();
    await alice.openRoom("dm:alice-ovet");
    const fresh = await saysMany(bob, "news", 4);
    await alice.message(GROUP, fresh.at(-1)).waitFor({ state: "attached" });
    assert.equal(await badge(alice, GROUP).textContent(), "4");

    await alice.page.locator("#text").focus();
    await alice.page.keyboard.press("Alt+Shift+ArrowDown");
    await alice.page.locator(`.pane[data-room="${GROUP}"]:not([hidden])`).waitFor();
    const back = await view(alice, GROUP);
    assert.deepEqual([back.dividers, back.firstNew, back.dividerInView], [1, fresh[0], true]);
    assert.equal(await alice.page.locator("#jump").count(), 0, "all four fit below the divider: nothing is left unread");
    assert.equal(await badge(alice, GROUP).isHidden(), true);
    // With nothing unread elsewhere the keys stay where they are.
    await alice.page.keyboard.press("Alt+Shift+ArrowDown");
    assert.equal(await alice.page.locator("#room-title").textContent(), "# group");
  });

  test("Alt+Up and Alt+Down move to the room above and below, round the list, and Escape closes the pad", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice");
    const order = await alice.page.locator("#room-list .room").evaluateAll((buttons) => buttons.map((b) => b.dataset.room));
    assert.deepEqual(order, [GROUP, "dm:alice-zarel", "dm:alice-ovet", "dm:alice-ulvo"]);
    const steps = [
      { key: "Alt+ArrowDown", room: "dm:alice-zarel" },
      { key: "Alt+ArrowDown", room: "dm:alice-ovet" },
      { key: "Alt+ArrowUp", room: "dm:alice-zarel" },
      { key: "Alt+ArrowUp", room: GROUP },
      { key: "Alt+ArrowUp", room: "dm:alice-ulvo" },
      { key: "Alt+ArrowDown", room: GROUP },
    ];
    for (const { key, room: expected } of steps) {
      await alice.page.keyboard.press(key);
      await alice.page.locator(`.pane[data-room="${expected}"]:not([hidden])`).waitFor();
    }
    // Escape closes the pad, and the focus goes back to its button.
    await alice.page.locator("#pad-button").click();
    await alice.page.locator("#pad:not([hidden])").waitFor();
    await alice.page.locator("#pad-key").focus();
    await alice.page.keyboard.press("Escape");
    await alice.page.locator("#pad").waitFor({ state: "hidden" });
    assert.equal(await alice.page.evaluate(() => document.activeElement.id), "pad-button");
  });

  test("on a phone, Ctrl+K finds a room by part of its name, Enter goes there, Escape closes it", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice", { viewport: PHONE });
    const switcher = alice.page.locator("#switcher");
    await alice.page.keyboard.press("Control+K");
    await switcher.locator("#switcher-input").waitFor();
    assert.equal(await switcher.evaluate((node) => node.open), true);
    const box = await switcher.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, "the switcher fits the screen");
    const offered = () => switcher.locator("li[role=option]").evaluateAll((items) => items.map((item) => item.dataset.room));
    const cases = [
      { typed: "", rooms: [GROUP, "dm:alice-zarel", "dm:alice-ovet", "dm:alice-ulvo"] },
      { typed: "v", rooms: ["dm:alice-ovet", "dm:alice-ulvo"] },
      { typed: "ul", rooms: ["dm:alice-ulvo"] },
      { typed: "# gr", rooms: [GROUP] },
      { typed: "nowhere", rooms: [] },
    ];
    for (const { typed, rooms } of cases) {
      await alice.page.locator("#switcher-input").fill(typed);
      assert.deepEqual(await offered(), rooms, `after typing ${JSON.stringify(typed)}`);
    }
    await alice.page.locator("#switcher-input").fill("v");
    await alice.page.keyboard.press("ArrowDown");
    await alice.page.keyboard.press("Enter");
    await alice.page.locator('.pane[data-room="dm:alice-ulvo"]:not([hidden])').waitFor();
    assert.equal(await switcher.evaluate((node) => node.open), false);

    await alice.page.keyboard.press("Control+K");
    await alice.page.locator("#switcher-input").fill("zar");
    await alice.page.keyboard.press("Escape");
    await alice.page.waitForFunction(() => !document.getElementById("switcher").open);
    assert.equal(await alice.page.locator("#room-title").textContent(), "Ulvo");
  });

  test("on a phone, the enlarged image closes by its button and by Escape, and its link reads plainly", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice", { viewport: PHONE, colorScheme: "dark" });
    await putImage(alice, "paste", { width: 300, height: 200 });
    await alice.page.locator(".chip.done").waitFor();
    const caption = unique("the shed plan");
    await alice.say(caption);
    const image = alice.message(GROUP, caption).locator("img");
    await image.waitFor();
    const lightbox = alice.page.locator("#lightbox");

    for (const close of ["button", "Escape"]) {
      await image.click();
      await lightbox.waitFor();
      const button = alice.page.locator("#lightbox-close");
      const box = await button.boundingBox();
      assert.ok(box.width >= 40 && box.x + box.width <= PHONE.width && box.y >= 0, `the close button is large and on screen: ${JSON.stringify(box)}`);
      assert.equal(await alice.page.evaluate(() => document.activeElement.id), "lightbox-close");
      const link = await alice.page.locator("#lightbox a").evaluate((a) => {
        const style = getComputedStyle(a);
        const rect = a.getBoundingClientRect();
        return { color: style.color, background: style.backgroundColor, href: a.getAttribute("href"), inside: rect.right <= innerWidth && rect.bottom <= innerHeight };
      });
      assert.equal(link.color, "rgb(255, 255, 255)");
      assert.notEqual(link.background, "rgba(0, 0, 0, 0)", "the link stands on a backing of its own");
      assert.equal(link.inside, true);
      assert.equal(link.href, await image.getAttribute("src"));
      if (close === "button") await button.click();
      else await alice.page.keyboard.press("Escape");
      await lightbox.waitFor({ state: "hidden" });
    }
  });

  test("the welcome dialog left by Escape says the name is missing, and sending asks for it", { timeout: TEST_TIMEOUT_MS }, async () => {
    const context = await room.browser.newContext({ baseURL: server.baseURL });
    try {
      const page = await context.newPage();
      await page.goto("/");
      await page.locator("#name-dialog[open]").waitFor();
      // The browser lets a second Escape close a dialog that refused the first.
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");
      const closed = await page.locator("#name-dialog[open]").count() === 0;
      if (closed) {
        // The dialog's close event runs as a task of its own, after the dialog has closed.
        await page.locator("#connection", { hasText: "No name yet" }).waitFor();
        assert.match(await page.locator("#compose-error").textContent(), /Choose a name to join/);
        await page.locator("#text").fill("hello?");
        await page.locator("#text").press("Enter");
        assert.doesNotMatch(await page.locator("#compose-error").textContent(), /Not connected/);
        await page.locator("#join-again").click();
      }
      await page.locator("#name-dialog[open]").waitFor();
      await page.locator("#name-input").fill("dora");
      await page.locator("#name-input").press("Enter");
      await page.locator('#connection[data-state="online"]').waitFor();
      assert.equal(await page.locator("#compose-error").textContent(), "");
      assert.equal(await page.locator("#text").inputValue(), closed ? "hello?" : "", "what was typed meanwhile is kept");
    } finally {
      await context.close();
    }
  });

  test("a reconnect clears the connection's error and keeps the draft", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice");
    await server.stop();
    await alice.page.locator('#connection[data-state="offline"]').waitFor();
    const draft = unique("kept while offline");
    await alice.page.locator("#text").fill(draft);
    await alice.page.locator("#text").press("Enter");
    assert.match(await alice.page.locator("#compose-error").textContent(), /Not connected/);
    await server.start();
    await alice.page.locator("#connection").click();  // the page offers to retry at once
    await alice.waitConnected();
    assert.equal(await alice.page.locator("#compose-error").textContent(), "");
    assert.equal(await alice.page.locator("#text").inputValue(), draft);
    await alice.page.locator("#text").press("Enter");
    await alice.message(GROUP, draft).waitFor();
  });

  test("a search marks what it found and names the room of each result", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice");
    const word = `Heron${Math.random().toString(36).slice(2, 7)}`;
    await alice.say(`the blue ${word} nests by the river`);
    await alice.openRoom("dm:alice-zarel");
    await alice.say(`did the ${word.toUpperCase()} come back?`);
    await alice.message("dm:alice-zarel", "Zarel here").waitFor();
    await alice.page.locator("#search-input").fill(word.toLowerCase());
    await alice.page.locator("#search-input").press("Enter");
    const results = alice.page.locator(".search-view .results button");
    await alice.page.waitForFunction(() => document.querySelectorAll(".search-view .results button").length >= 3);
    const seen = await results.evaluateAll((buttons) => buttons.map((button) => {
      const where = button.querySelector(".where");
      return {
        marks: [...button.querySelectorAll(".snippet mark")].map((mark) => mark.textContent),
        where: getComputedStyle(where, "::before").content.replaceAll('"', "") + where.textContent,
      };
    }));
    assert.deepEqual(seen, [
      { marks: [word.toUpperCase()], where: "with Zarel" },
      { marks: [word.toUpperCase()], where: "with Zarel" },
      { marks: [word], where: "in # group" },
    ]);
    // In the conversation around a result the found words are marked too.
    await results.last().click();
    await alice.page.locator(".search-view .msg.marked mark").waitFor();
    assert.equal(await alice.page.locator(".search-view .msg.marked mark").textContent(), word);
    await alice.page.keyboard.press("Escape");
    await alice.page.locator(".search-view").waitFor({ state: "hidden" });
  });

  test("a message under another's header shows its time on hover and on focus", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice");
    const bob = await person("bob");
    const [first, second] = await saysMany(bob, "in a row", 2);
    const runOn = alice.message(GROUP, second);
    await runOn.waitFor();
    assert.equal(await runOn.evaluate((node) => node.classList.contains("cont")), true);
    const side = runOn.locator(".side-time");
    assert.equal(await side.isVisible(), false);
    await runOn.hover();
    assert.equal(await side.isVisible(), true);
    assert.match(await side.textContent(), /^\d\d:\d\d$/);
    assert.match(await side.getAttribute("title"), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    await alice.page.mouse.move(0, 0);
    // From the pane, the arrow keys go from message to message.
    await alice.pane(GROUP).focus();
    await alice.page.keyboard.press("ArrowUp");
    assert.equal(await alice.page.evaluate(() => document.activeElement.querySelector(".text")?.textContent), second);
    assert.equal(await side.isVisible(), true);
    await alice.page.keyboard.press("ArrowUp");
    assert.equal(await alice.page.evaluate(() => document.activeElement.querySelector(".text")?.textContent), first);
  });

  test("a notification shows the message's words without its Markdown, and the page loads without a policy error", { timeout: TEST_TIMEOUT_MS }, async () => {
    const errors = [];
    const alice = await person("alice", { permissions: ["notifications"], initScript: pageHooks({ permission: "granted" }) });
    alice.page.on("console", (message) => { if (message.type() === "error") errors.push(message.text()); });
    await alice.page.reload();
    await alice.waitConnected();
    assert.match(await alice.page.locator('link[rel="icon"]').getAttribute("href"), /^blob:/);
    await setHidden(alice, true);
    const bob = await person("bob");
    await bob.say("alice: the answer is **42**, see [the notes](https://example.org/notes)");
    await alice.page.waitForFunction(() => window.e2eNotifications.shown.length === 1);
    assert.deepEqual((await notificationsShown(alice)).map((n) => n.body), ["alice: the answer is 42, see the notes"]);
    assert.deepEqual(errors, []);
  });

  test("every control is reached by Tab, each with its focus shown", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice", { viewport: { width: 1440, height: 900 } });
    await alice.page.locator("body").click({ position: { x: 700, y: 5 } });
    const reached = [];
    for (let i = 0; i < 40; i++) {
      await alice.page.keyboard.press("Tab");
      const focused = await alice.page.evaluate(() => {
        const node = document.activeElement;
        const ringed = node.id === "text" ? node.closest(".compose-box") : node;
        const rect = node.getBoundingClientRect();
        return {
          name: node.id || node.dataset.room || node.className || node.tagName,
          ring: getComputedStyle(ringed).outlineStyle,
          shown: rect.width > 0 && rect.height > 0 && getComputedStyle(node).visibility !== "hidden",
        };
      });
      // Past the last control the focus leaves the page for the browser's own, then comes back.
      if (focused.name !== "BODY") reached.push(focused);
    }
    const names = new Set(reached.map((each) => each.name));
    for (const control of ["search-input", GROUP, "dm:alice-zarel", "rename", "pad-button", "text", "attach"]) {
      assert.ok(names.has(control), `${control} is reached by Tab: ${[...names].join(", ")}`);
    }
    for (const each of reached) {
      assert.equal(each.shown, true, `${each.name} is on screen when focused`);
      assert.notEqual(each.ring, "none", `${each.name} shows its focus`);
    }
  });
});
