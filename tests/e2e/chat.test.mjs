// The chat page in a real browser against the real server, with fake gateways as the agents.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { putImage } from "./lib/browser.mjs";
import { startRoom } from "./lib/room.mjs";

const GROUP = "group";
const TEST_TIMEOUT_MS = 45_000;

let counter = 0;
// Texts unique to one test, since all of them share one server and its history.
const unique = (text) => `${text} #${++counter}${Math.random().toString(36).slice(2, 6)}`;

async function textsIn(person, room) {
  return person.pane(room).locator(".msg .text").allTextContents();
}

describe("chat page", { timeout: 240_000 }, () => {
  let room;
  let gateways;
  let server;
  let browser;

  const person = (name, options) => room.people.join(name, options);

  before(async () => {
    room = await startRoom();
    ({ gateways, server, browser } = room);
  });

  afterEach(async () => {
    await room.people.leave();
    gateways.setReplies({});
  });

  after(async () => {
    await room?.close();
  });

  test("two pages see each other's messages, line breaks kept, and the name is asked only once", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice");
    const bob = await person("bob");
    assert.equal(await alice.page.locator("#me-name").textContent(), "alice");
    assert.match(await alice.page.locator("#connection").textContent(), /Connected as alice/);

    const hello = unique("hello from alice");
    await alice.say(hello);
    await bob.message(GROUP, hello).waitFor();
    assert.equal(await bob.message(GROUP, hello).locator(".who").textContent(), "alice");
    assert.equal(await alice.message(GROUP, hello).evaluate((node) => node.classList.contains("own")), true);
    assert.equal(await bob.message(GROUP, hello).evaluate((node) => node.classList.contains("own")), false);

    const second = unique("second line");
    const box = alice.page.locator("#text");
    await box.pressSequentially("first line");
    await box.press("Shift+Enter");
    await box.pressSequentially(second);
    await box.press("Enter");
    await bob.message(GROUP, second).waitFor();
    assert.equal(await bob.message(GROUP, second).locator(".text").textContent(), `first line\n${second}`);
    assert.equal(await box.inputValue(), "");

    const answer = unique("hi alice");
    await bob.say(answer);
    await alice.message(GROUP, answer).waitFor();

    await alice.page.reload();
    await alice.waitConnected();
    await alice.message(GROUP, answer).waitFor();
    assert.equal(await alice.page.locator("#name-dialog[open]").count(), 0);
    assert.equal(await alice.page.locator("#me-name").textContent(), "alice");
    assert.equal(await alice.message(GROUP, hello).count(), 1);
  });

  const directCases = [
    { name: "answers", reply: (agent, from, text) => `${agent} here, ${from}: noted ${text}`, answered: true },
    { name: "stays silent", reply: () => "_skip", answered: false },
  ];
  for (const { name, reply, answered } of directCases) {
    test(`a direct message shows the agent thinking until it ${name}`, { timeout: TEST_TIMEOUT_MS }, async () => {
      gateways.setReplies({ direct: reply });
      const alice = await person("alice");
      const bob = await person("bob");
      const room = "dm:alice-zarel";
      await alice.openRoom(room);
      assert.equal(await alice.page.locator("#room-title").textContent(), "Zarel");

      const question = unique("when does the delivery come");
      await alice.say(question);
      await alice.page.locator("#thinking", { hasText: "Zarel is thinking" }).waitFor();
      await alice.roomButton(room).locator(".busy:not([hidden])").waitFor();

      await alice.page.waitForFunction(() => document.getElementById("thinking").textContent === "");
      const answer = alice.messages(room).filter({ hasText: `Zarel here, alice: noted ${question}` });
      if (answered) {
        await answer.waitFor();
        assert.equal(await answer.locator(".who").textContent(), "Zarel");
        assert.equal(await answer.evaluate((node) => node.classList.contains("agent")), true);
        assert.equal(await answer.locator(".tag").textContent(), "agent");
      } else {
        assert.equal(await answer.count(), 0);
      }
      assert.equal(await alice.message(GROUP, question).count(), 0);
      assert.equal(await alice.roomButton(room).locator(".busy:not([hidden])").count(), 0);

      // Alice's room with Zarel is hers: Bob's page shows neither the room nor its thinking. The
      // marker comes from a script, which asks no agent: an agent at work in the group would
      // show on Bob's page, rightly.
      const marker = unique("bob after the direct message");
      const sent = await fetch(`${server.baseURL}/api/send`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ from: "carol", text: marker }),
      });
      assert.equal(sent.status, 200);
      await bob.message(GROUP, marker).waitFor({ state: "attached" });
      assert.equal(await bob.roomButton(room).count(), 0);
      assert.equal(await bob.page.locator(".msg", { hasText: question }).count(), 0);
      assert.equal(await bob.page.locator("#thinking").textContent(), "");
      assert.equal(await bob.page.locator("#room-list .busy:not([hidden])").count(), 0);
    });
  }

  test("typing @ offers the agents' names and completes the chosen one", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice");
    const box = alice.page.locator("#text");
    const offered = () => alice.page.locator("#mentions:not([hidden]) li").evaluateAll((items) => items.map((item) => item.dataset.name));
    const cases = [
      { typed: "@", names: ["Zarel", "Ovet", "Ulvo"] },
      { typed: "hey @o", names: ["Ovet"] },
      { typed: "@ZA", names: ["Zarel"] },
      { typed: "mail me at a@z", names: [] },
      { typed: "@nobody", names: [] },
    ];
    for (const { typed, names } of cases) {
      await box.fill("");
      await box.pressSequentially(typed);
      if (names.length > 0) await alice.page.locator("#mentions:not([hidden])").waitFor();
      assert.deepEqual(await offered(), names, `after typing ${JSON.stringify(typed)}`);
    }

    await box.fill("");
    await box.pressSequentially("ask @u");
    await alice.page.locator("#mentions:not([hidden])").waitFor();
    await box.press("Tab");
    assert.equal(await box.inputValue(), "ask @Ulvo ");
    assert.equal(await alice.page.locator("#mentions").isHidden(), true);

    // The completed name reaches that agent in the group, and its answer is marked as an agent's.
    const question = unique("is the studio free");
    await box.pressSequentially(question);
    await box.press("Enter");
    const answer = alice.message(GROUP, `Ulvo on it: ask @Ulvo ${question}`);
    await answer.waitFor();
    assert.equal(await answer.evaluate((node) => node.classList.contains("agent")), true);
  });

  for (const how of ["paste", "drop"]) {
    test(`an image attached by ${how} appears on the other page, and again from the history`, { timeout: TEST_TIMEOUT_MS }, async () => {
      const alice = await person("alice");
      const bob = await person("bob");
      await putImage(alice, how, { width: 160, height: 120 });
      await alice.page.locator(".chip.done").waitFor();
      const caption = unique(`a ${how}d plan`);
      await alice.say(caption);
      await alice.page.locator(".chip").first().waitFor({ state: "detached" });

      const seen = bob.message(GROUP, caption);
      const image = seen.locator("img");
      await image.waitFor();
      const src = await image.getAttribute("src");
      assert.match(src, /^\/uploads\/[0-9a-f-]{36}\.png$/);
      await bob.page.waitForFunction((img) => img.complete && img.naturalWidth === 160, await image.elementHandle());
      assert.equal(await seen.locator(".text").textContent(), caption);

      await image.click();
      await bob.page.locator("#lightbox:not([hidden])").waitFor();
      assert.equal(await bob.page.locator("#lightbox img").getAttribute("src"), src);
      await bob.page.keyboard.press("Escape");
      await bob.page.locator("#lightbox").waitFor({ state: "hidden" });

      // The history has only " [image: URL]" at the end of the text; it is drawn as the image.
      await bob.page.reload();
      await bob.waitConnected();
      const replayed = bob.message(GROUP, caption);
      await replayed.locator("img").waitFor();
      assert.equal(await replayed.locator("img").getAttribute("src"), src);
      assert.equal(await replayed.locator(".text").textContent(), caption);
    });
  }

  const refusedUploads = [
    { name: "notes.txt", mimeType: "text/plain", size: 64, reason: "unsupported image type" },
    { name: "huge.png", mimeType: "image/png", size: 11 * 1024 * 1024, reason: "file too large or bad form" },
  ];
  for (const { name, mimeType, size, reason } of refusedUploads) {
    test(`a refused upload (${name}) shows the server's reason and sends nothing`, { timeout: TEST_TIMEOUT_MS }, async () => {
      const alice = await person("alice");
      const [chooser] = await Promise.all([alice.page.waitForEvent("filechooser"), alice.page.locator("#attach").click()]);
      await chooser.setFiles({ name, mimeType, buffer: Buffer.alloc(size, 0x61) });
      await alice.page.locator(".chip.failed", { hasText: reason }).waitFor();
      assert.match(await alice.page.locator("#compose-error").textContent(), new RegExp(reason));

      const after = unique("after the refused upload");
      await alice.say(after);
      const sent = alice.message(GROUP, after);
      await sent.waitFor();
      assert.equal(await sent.locator("img").count(), 0);
      await alice.page.locator(".chip .remove").click();
      assert.equal(await alice.page.locator(".chip").count(), 0);
      assert.equal(await alice.page.locator("#compose-error").textContent(), "");
    });
  }

  test("a pad entry set on one page appears on the other, and can be deleted", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice");
    const bob = await person("bob");
    await bob.page.locator("#pad-button").click();
    await bob.page.locator("#pad:not([hidden])").waitFor();

    const key = unique("dinner").replace(/\s+/g, "-");
    await alice.page.locator("#pad-button").click();
    await alice.page.locator("#pad-key").fill(key);
    await alice.page.locator("#pad-value").fill("pasta at 7\nbring bread");
    await alice.page.locator("#pad-save").click();

    const entry = bob.page.locator(`.pad-entry[data-key="${key}"]`);
    await entry.waitFor();
    assert.equal(await entry.locator(".pad-value").textContent(), "pasta at 7\nbring bread");
    assert.match(await entry.locator(".pad-meta").textContent(), /^alice · \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    await bob.pane(GROUP).locator(".note", { hasText: `pad/${key} = pasta at 7` }).waitFor();
    assert.equal(await alice.page.locator("#pad-key").inputValue(), "");

    // Deleting asks once more, then the entry goes; the other page sees it gone when it looks again.
    const remove = alice.page.locator(`.pad-entry[data-key="${key}"] .pad-delete`);
    await remove.click();
    assert.equal(await remove.textContent(), "Delete?");
    await remove.click();
    await alice.page.locator(`.pad-entry[data-key="${key}"]`).waitFor({ state: "detached" });
    await bob.page.locator("#pad-close").click();
    await bob.page.locator("#pad-button").click();
    await entry.waitFor({ state: "detached" });

    await alice.page.locator("#pad-key").fill("   ");
    await alice.page.locator("#pad-save").click();
    assert.equal(await alice.page.locator("#pad-error").textContent(), "key required");
  });

  test("markup in messages, names, images and the pad shows as text and runs nothing", { timeout: TEST_TIMEOUT_MS }, async () => {
    const bob = await person("bob");
    const mallory = await person("mallory");
    await bob.page.locator("#pad-button").click();
    await bob.page.evaluate(() => { delete window.__pwned; });

    const payloads = [
      `<script>window.__pwned = "script"</script>`,
      `<img src=x onerror="window.__pwned='img';alert(1)">`,
      `"><svg onload="window.__pwned='svg'"><iframe src="javascript:alert(2)">`,
      `<a href="javascript:alert(3)">click</a> javascript:alert(4)`,
      `look [image: https://example.invalid/track.png]`,
    ];
    const evilName = `<b onmouseover="window.__pwned='name'">eve</b>`;
    for (const text of payloads) {
      const response = await fetch(`${server.baseURL}/api/send`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ from: evilName, text }),
      });
      assert.equal(response.status, 200);
    }
    const badImages = ["https://example.invalid/pixel.png", "javascript:alert(5)", "/uploads/../index.html", "/uploads/x.png?y=1"];
    await mallory.page.evaluate((images) => new Promise((resolve, reject) => {
      const socket = new WebSocket(`ws://${location.host}/ws?user=mallory`);
      socket.onerror = reject;
      socket.onopen = () => {
        for (const url of images) socket.send(JSON.stringify({ text: "pic", image_url: url }));
        socket.close();
        resolve();
      };
    }), badImages);
    const link = "docs at https://example.invalid/docs?a=1&b=2). thanks";
    await mallory.say(link);
    await bob.message(GROUP, "docs at").waitFor();
    await fetch(`${server.baseURL}/api/pad`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ key: `<img src=x onerror="window.__pwned='pad'">`, value: `<script>window.__pwned='pad'</script>`, author: evilName }),
    });
    await bob.page.locator(".pad-entry .pad-key", { hasText: "<img src=x" }).waitFor();

    const texts = await textsIn(bob, GROUP);
    for (const text of payloads) assert.ok(texts.includes(text), `shown as text: ${text}`);
    for (const url of badImages) assert.ok(texts.includes(`pic [image: ${url}]`), `kept as text: ${url}`);
    assert.ok((await bob.pane(GROUP).locator(".who").allTextContents()).includes(evilName));
    assert.equal(await bob.page.locator(".pad-entry .pad-value", { hasText: "<script>" }).count(), 1);

    assert.equal(await bob.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await bob.page.locator("#messages :is(script, svg, iframe, b), #pad-list :is(script, img, b)").count(), 0);
    const imageSources = await bob.page.locator("#messages img").evaluateAll((images) => images.map((img) => img.getAttribute("src")));
    assert.ok(imageSources.every((src) => src.startsWith("/uploads/") && !src.includes("..")), imageSources.join(", "));
    assert.equal(await bob.page.locator('#messages a[href^="javascript:"]').count(), 0);
    assert.deepEqual(bob.requests.filter((url) => url.includes("example.invalid")), []);

    const anchor = bob.message(GROUP, "docs at").locator("a");
    assert.equal(await anchor.count(), 1);
    assert.equal(await anchor.getAttribute("href"), "https://example.invalid/docs?a=1&b=2");
    assert.equal(await anchor.getAttribute("rel"), "noopener noreferrer");
    assert.equal(await anchor.getAttribute("target"), "_blank");
    assert.equal(await bob.message(GROUP, "docs at").locator(".text").textContent(), link);
  });

  test("after a server restart the pages reconnect and show the history once, rooms kept", { timeout: 60_000 }, async () => {
    const alice = await person("alice");
    const bob = await person("bob");
    const room = "dm:alice-ovet";
    const early = unique("before the restart");
    await alice.say(early);
    await bob.message(GROUP, early).waitFor();
    await alice.openRoom(room);
    const note = unique("note for ovet");
    await alice.say(note);
    await alice.message(room, `Ovet here. You asked: ${note}`).waitFor();
    await alice.openRoom(GROUP);

    for (const each of [alice, bob]) {
      await each.page.evaluate(() => {
        window.__states = [];
        const badge = document.getElementById("connection");
        new MutationObserver(() => window.__states.push(badge.dataset.state)).observe(badge, { attributes: true });
      });
    }
    await server.restart();
    for (const each of [alice, bob]) {
      await each.page.waitForFunction(() => window.__states.includes("offline") && document.getElementById("connection").dataset.state === "online");
    }

    // Live frames follow the history on a connection: once this one is in, so is the history.
    const late = unique("after the restart");
    await bob.say(late);
    await alice.message(GROUP, late).waitFor();
    await bob.message(GROUP, late).waitFor();
    for (const each of [alice, bob]) {
      assert.equal(await each.page.locator(".msg", { hasText: early }).count(), 1, `${each.name}: ${early}`);
      assert.equal(await each.message(GROUP, note).count(), 0, `${each.name}: nothing moved to the group`);
    }
    assert.equal(await alice.message(room, note).count(), 2, "the note and its answer");
    assert.equal(await bob.page.locator(".msg", { hasText: note }).count(), 0, "bob: alice's direct room");

    // A reload draws the history anew, each message in its room.
    await alice.page.reload();
    await alice.waitConnected();
    await alice.message(GROUP, late).waitFor();
    assert.equal(await alice.page.locator(".msg", { hasText: early }).count(), 1);
    assert.equal(await alice.message(room, note).count(), 2);
    assert.equal(await alice.message(GROUP, note).count(), 0);

    // Someone else's browser shows none of them, in no room.
    const carol = await person("carol");
    await carol.message(GROUP, late).waitFor();
    assert.equal(await carol.page.locator(".msg", { hasText: note }).count(), 0);
    assert.equal(await carol.roomButton(room).count(), 0);
  });
});
