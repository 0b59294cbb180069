// What a page shows live is what it shows after a reload, and what a browser that saw none of it
// live shows: whole messages, Markdown and all, each in its own room.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { startRoom } from "./lib/room.mjs";

const GROUP = "group";
const TEST_TIMEOUT_MS = 45_000;

let counter = 0;
// Texts unique to one test, since all of them share one server and its history.
const unique = (text) => `${text} r${++counter}${Math.random().toString(36).slice(2, 6)}`;

const PLAN = ["## Seed plan", "", "- tomatoes", "- beans", "", "```sh", "sow --depth 2cm", "```", "", "| bed | crop |", "|-----|------|", "| A   | peas |"].join("\n");

// Each message of a pane as the person reads it: who, and the drawn text's markup.
const conversation = (someone, room) => someone.pane(room).locator(".msg").evaluateAll((nodes) =>
  nodes.map((node) => `${node.dataset.user}: ${node.querySelector(".text").innerHTML}`));

// Types `lines` with Shift+Enter between them, as a person writes several lines.
async function sayLines(someone, lines) {
  const box = someone.page.locator("#text");
  for (const [i, line] of lines.entries()) {
    if (i > 0) await box.press("Shift+Enter");
    await box.pressSequentially(line);
  }
  await box.press("Enter");
}

describe("the conversation after a reload", { timeout: 150_000 }, () => {
  let room;
  let gateways;

  const person = (name) => room.people.join(name);

  before(async () => {
    room = await startRoom();
    ({ gateways } = room);
  });

  afterEach(async () => {
    await room.people.leave();
    gateways.setReplies({});
  });

  after(async () => {
    await room?.close();
  });

  test("a Markdown reply and a person's list read the same after a reload and in a fresh browser", { timeout: TEST_TIMEOUT_MS }, async () => {
    gateways.setReplies({ group: () => PLAN });
    const alice = await person("alice");
    const friday = unique("Plan for Friday:");
    await sayLines(alice, [friday, "- item A", "- item B"]);
    await alice.say(unique("Zarel, the plan as a table please"));
    const reply = alice.message(GROUP, "sow --depth 2cm");
    await reply.locator("table td", { hasText: "peas" }).waitFor();
    assert.equal(await reply.locator("h2").textContent(), "Seed plan");
    assert.deepEqual(await reply.locator("li").allTextContents(), ["tomatoes", "beans"]);
    assert.deepEqual(await alice.message(GROUP, friday).locator("li").allTextContents(), ["item A", "item B"]);
    const live = await conversation(alice, GROUP);

    await alice.page.reload();
    await alice.waitConnected();
    await alice.message(GROUP, "sow --depth 2cm").locator("table").waitFor();
    assert.deepEqual(await conversation(alice, GROUP), live);
    const bob = await person("bob");
    await bob.message(GROUP, "sow --depth 2cm").locator("table").waitFor();
    assert.deepEqual(await conversation(bob, GROUP), live);

    // A word of a later line is found, and the whole message with it, said in the group.
    await bob.page.locator("#search-input").fill("item B");
    await bob.page.locator("#search-input").press("Enter");
    const results = bob.page.locator(".search-view .results button");
    await results.first().waitFor();
    assert.equal(await results.count(), 1);
    assert.equal(await results.first().locator(".where").textContent(), "# group");
    assert.equal(await results.first().locator(".snippet").textContent(), `${friday}\n- item A\n- item B`);
  });

  test("texts the log must fold or escape read the same live, after a reconnect and after a reload, each once", { timeout: 60_000 }, async () => {
    const dm = "dm:alice-ulvo";
    const sent = [
      { from: "carol", room: GROUP, text: unique("line one") + "\nline two" },
      { from: "carol", room: GROUP, text: unique("a carriage") + "\r\nreturn" },
      { from: "carol", room: GROUP, text: unique("before") + "\n \nafter a line that is only a blank" },
      { from: "carol", room: GROUP, text: `[room: ${dm}] ${unique("not a direct message")}` },
      { from: "alice", to: "ulvo", text: unique("direct") + "\nits second line" },
    ];
    const alice = await person("alice");
    for (const body of sent) {
      const response = await fetch(`${room.server.baseURL}/api/send`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
      assert.equal(response.status, 200, await response.text());
    }
    await alice.message(dm, "Ulvo here. You asked: direct").waitFor({ state: "attached" });
    const panes = async () => ({ group: await conversation(alice, GROUP), dm: await conversation(alice, dm) });
    const live = await panes();
    assert.equal(live.dm.length, 2);
    assert.ok(live.group.some((each) => each.includes(`[room: ${dm}] not a direct message`)), live.group.join("\n"));

    await room.server.restart();
    await alice.page.locator('#connection[data-state="offline"]').waitFor();
    await alice.waitConnected();
    const marker = unique("after the restart");
    await alice.say(marker);
    await alice.message(GROUP, marker).waitFor();
    const reconnected = await panes();
    assert.deepEqual({ ...reconnected, group: reconnected.group.slice(0, -1) }, live, "after a reconnect");

    await alice.page.reload();
    await alice.waitConnected();
    await alice.message(GROUP, marker).waitFor();
    assert.deepEqual(await panes(), reconnected, "after a reload");
  });

  test("a direct message stays in its room after a reload and in a fresh browser, never in the group", { timeout: TEST_TIMEOUT_MS }, async () => {
    const dm = "dm:alice-zarel";
    const alice = await person("alice");
    await alice.openRoom(dm);
    const question = unique("my locker code");
    await sayLines(alice, [question, "is it still 4321?"]);
    const answer = `Zarel here. You asked: ${question}\nis it still 4321?`;
    await alice.message(dm, "Zarel here. You asked").waitFor();
    const live = await conversation(alice, dm);
    assert.equal(live.length, 2);
    assert.equal(await alice.message(dm, "Zarel here. You asked").locator(".text").textContent(), answer);
    await alice.openRoom(GROUP);
    const marker = unique("back in the group");
    await alice.say(marker);
    await alice.message(GROUP, marker).waitFor();

    const checks = [
      { name: "after a reload", open: async () => { await alice.page.reload(); await alice.waitConnected(); return alice; } },
      { name: "in a fresh browser", open: () => person("alice") },
    ];
    for (const { name, open } of checks) {
      const someone = await open();
      await someone.message(GROUP, marker).waitFor();
      assert.equal(await someone.message(GROUP, question).count(), 0, `${name}: nothing moved to the group`);
      assert.deepEqual(await conversation(someone, dm), live, name);
      // History is no news: the room is not marked unread.
      assert.equal(await someone.roomButton(dm).locator(".unread").isHidden(), true, name);
    }

    // A search finds it where it was said.
    await alice.page.locator("#search-input").fill("still 4321");
    await alice.page.locator("#search-input").press("Enter");
    const results = alice.page.locator(".search-view .results button");
    await results.first().waitFor();
    assert.deepEqual(await results.locator(".where").allTextContents(), ["Zarel", "Zarel"]);
    await results.last().click();
    await alice.page.locator(".search-view .msg.marked", { hasText: question }).waitFor();
    assert.equal(await alice.page.locator(".search-view .msg", { hasText: marker }).count(), 0, "the context is the room's");

    // Another person's browser shows none of it, not even the room.
    const bob = await person("bob");
    await bob.message(GROUP, marker).waitFor();
    assert.equal(await bob.page.locator(".msg", { hasText: question }).count(), 0);
    assert.equal(await bob.roomButton(dm).count(), 0);
    await bob.page.locator("#search-input").fill("still 4321");
    await bob.page.locator("#search-input").press("Enter");
    await bob.page.locator(".search-view .older", { hasText: "No messages found." }).waitFor();
  });
});
