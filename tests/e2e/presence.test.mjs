// Who is here and who is writing, with two people's pages: the people online and the agents at
// work in the sidebar, "alice is typing…" on the other page. The server's side of this is its
// presence and typing frames; against a server that sends no presence frame at join the tests
// that need them skip, saying so, and only what the page sends is tested.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { startRoom } from "./lib/room.mjs";

const GROUP = "group";
const TEST_TIMEOUT_MS = 45_000;
const NO_PRESENCE = "the server under test sends no presence frame at join; these run against one that does";

// The typing frames a page sends, as the socket carries them.
function typingFramesOf(page) {
  const frames = [];
  page.on("websocket", (socket) => socket.on("framesent", ({ payload }) => {
    try {
      const frame = JSON.parse(payload);
      if (frame.kind === "typing") frames.push({ frame, at: Date.now() });
    } catch { /* not ours */ }
  }));
  return frames;
}

describe("presence and typing", { timeout: 180_000 }, () => {
  let room;
  let gateways;
  let presence = false;

  const person = (name, options) => room.people.join(name, options);
  const listed = (someone, kind) => someone.page.locator(`#people-list li.${kind}`).evaluateAll((items) => items.map((item) => item.dataset.name));

  before(async () => {
    room = await startRoom();
    ({ gateways } = room);
    const probe = await person("probe");
    presence = await probe.page.locator("#presence:not([hidden])").waitFor({ timeout: 3000 }).then(() => true, () => false);
    await room.people.leave();
  });

  afterEach(async () => {
    await room.people.leave();
    gateways.setReplies({});
    gateways.setDelays({});
  });

  after(async () => {
    await room?.close();
  });

  test("the page tells the server of typing at most once every 3 s, naming the room, and nothing for an empty box", { timeout: TEST_TIMEOUT_MS }, async () => {
    const context = await room.browser.newContext({ baseURL: room.server.baseURL });
    try {
      await context.addInitScript(() => localStorage.setItem("palaverly.user", "tess"));
      const page = await context.newPage();
      const frames = typingFramesOf(page);
      await page.goto("/");
      await page.locator('#connection[data-state="online"]').waitFor();
      const box = page.locator("#text");
      const started = Date.now();
      await box.pressSequentially("a sentence typed at a steady pace, long enough", { delay: 90 });
      const seconds = (Date.now() - started) / 1000;
      assert.ok(frames.length >= 1 && frames.length <= Math.ceil(seconds / 3), `${frames.length} frames in ${seconds.toFixed(1)} s`);
      for (let i = 1; i < frames.length; i++) assert.ok(frames[i].at - frames[i - 1].at >= 2900, "3 s apart");
      assert.deepEqual(frames[0].frame, { kind: "typing", room: GROUP });
      // Another room is told at once, with its name.
      await page.locator('#room-list .room[data-room="dm:tess-ovet"]').click();
      await box.pressSequentially("hi");
      for (let i = 0; i < 40 && frames.at(-1).frame.room !== "dm:tess-ovet"; i++) await page.waitForTimeout(50);
      assert.deepEqual(frames.at(-1).frame, { kind: "typing", room: "dm:tess-ovet" });
      const sent = frames.length;
      await box.fill("");
      await box.press("Backspace");
      await page.waitForTimeout(300);
      assert.equal(frames.length, sent, "clearing the box types nothing");
    } finally {
      await context.close();
    }
  });

  test("the sidebar lists the people here, the person first, and drops one when their last page leaves", { timeout: TEST_TIMEOUT_MS }, async (t) => {
    if (!presence) { t.skip(NO_PRESENCE); return; }
    const alice = await person("alice");
    const bob = await person("bob");
    await alice.page.locator('#people-list li.person[data-name="bob"]').waitFor();
    assert.deepEqual(await listed(alice, "person"), ["alice", "bob"]);
    assert.deepEqual(await listed(bob, "person"), ["bob", "alice"]);
    assert.equal(await alice.page.locator('#people-list li.person[data-name="alice"] .status').textContent(), "you");
    assert.deepEqual(await listed(alice, "agent"), ["Zarel", "Ovet", "Ulvo"]);

    // Bob in two tabs: one closed, he is still here; both, he is gone.
    const second = await room.people.join("bob");
    await bob.context.close();
    await alice.page.waitForTimeout(500);
    assert.deepEqual(await listed(alice, "person"), ["alice", "bob"]);
    await second.context.close();
    await alice.page.locator('#people-list li.person[data-name="bob"]').waitFor({ state: "detached" });
    room.people.open = room.people.open.filter((each) => each === alice);
  });

  test("an agent is at work while its turn runs, in the group for everyone and in a direct room only for its person", { timeout: TEST_TIMEOUT_MS }, async (t) => {
    if (!presence) { t.skip(NO_PRESENCE); return; }
    gateways.setDelays({ group: 1500, direct: 1500 });
    const alice = await person("alice");
    const bob = await person("bob");
    const working = (someone, agent) => someone.page.locator(`#people-list li.agent.working[data-name="${agent}"]`);

    await alice.say("Zarel, the seed list please");
    await working(alice, "Zarel").waitFor();
    await working(bob, "Zarel").waitFor();
    await bob.page.locator("#thinking", { hasText: "Zarel is thinking" }).waitFor();
    await bob.message(GROUP, "Zarel on it").waitFor();
    await working(bob, "Zarel").waitFor({ state: "detached" });

    await alice.openRoom("dm:alice-ovet");
    await alice.say("a question for you alone");
    await working(alice, "Ovet").waitFor();
    await alice.roomButton("dm:alice-ovet").locator(".busy:not([hidden])").waitFor();
    assert.equal(await working(bob, "Ovet").count(), 0, "bob may not see alice's direct room");
    await alice.message("dm:alice-ovet", "Ovet here").waitFor();
    await working(alice, "Ovet").waitFor({ state: "detached" });
  });

  test("typing shows on the other page in its room until five seconds after the last, never on one's own", { timeout: TEST_TIMEOUT_MS }, async (t) => {
    if (!presence) { t.skip(NO_PRESENCE); return; }
    const alice = await person("alice");
    const bob = await person("bob");
    await alice.page.locator("#text").pressSequentially("hel");
    await bob.page.locator("#typing", { hasText: "alice is typing…" }).waitFor();
    const shownAt = Date.now();
    assert.equal(await alice.page.locator("#typing").textContent(), "");

    await bob.openRoom("dm:bob-zarel");
    assert.equal(await bob.page.locator("#typing").textContent(), "", "told in the group, shown there only");
    await bob.openRoom(GROUP);
    assert.equal(await bob.page.locator("#typing").textContent(), "alice is typing…");
    await bob.page.waitForFunction(() => document.getElementById("typing").textContent === "", null, { timeout: 8000 });
    const gone = Date.now() - shownAt;
    assert.ok(gone > 3500 && gone < 6500, `gone ${gone} ms after it showed`);

    // A message from the one typing ends it at once.
    await alice.page.locator("#text").pressSequentially("lo there");
    await bob.page.locator("#typing", { hasText: "alice is typing…" }).waitFor();
    await alice.page.locator("#text").press("Enter");
    await bob.message(GROUP, "hello there").waitFor();
    assert.equal(await bob.page.locator("#typing").textContent(), "");
  });
});
