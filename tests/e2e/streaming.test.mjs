// Replies streamed from the gateway (PALAVERLY_STREAM=1) as the page shows them: the agent's
// bubble grows in place while the reply is written, Markdown and all, and the final message
// stands where it arrives, on every page, as a reload shows it; a reply being written is never
// unread, and a stop removes it.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { startRoom } from "./lib/room.mjs";

const GROUP = "group";
const TEST_TIMEOUT_MS = 45_000;

describe("streamed replies", { timeout: 120_000 }, () => {
  let room;
  let gateways;
  let server;

  const person = (name, options) => room.people.join(name, options);
  const writing = (someone, roomId) => someone.pane(roomId).locator(".msg.agent.writing");
  const zarel = (someone, roomId) => someone.messages(roomId).and(someone.page.locator('[data-user="Zarel"]'));
  // Where the node stands among the pane's messages, and its text so far.
  const place = (locator) => locator.evaluate((node) => ({
    index: [...node.parentElement.querySelectorAll(".msg")].indexOf(node),
    text: node.querySelector(".text").textContent,
  }));

  before(async () => {
    room = await startRoom({ environment: { PALAVERLY_STREAM: "1" } });
    ({ gateways, server } = room);
  });

  afterEach(async () => {
    await fetch(`${server.baseURL}/api/stop`, { method: "POST", body: "{}" });
    await room.people.leave();
    gateways.setReplies({});
    gateways.setStreamPace({});
    gateways.setDelays({});
  });

  after(async () => {
    await room?.close();
  });

  test("a reply grows in one bubble on both pages and the final message takes its place", { timeout: TEST_TIMEOUT_MS }, async () => {
    const reply = "Zarel on it: the **seed trays** are in the shed, on the left shelf, next to the watering cans and the twine.";
    gateways.setReplies({ group: () => reply });
    gateways.setStreamPace({ chars: 3, ms: 70 });
    const alice = await person("alice");
    const bob = await person("bob");
    await bob.openRoom("dm:bob-ovet");
    await alice.say("Zarel, where are the seed trays?");

    // Bob looks at another room: the group's pane is there, hidden.
    await writing(alice, GROUP).waitFor();
    await writing(bob, GROUP).waitFor({ state: "attached" });
    // The same node grows: marked once, it is still the one that holds more text later.
    await writing(alice, GROUP).evaluate((node) => { node.dataset.probe = "first"; });
    const early = await place(writing(alice, GROUP));
    await alice.pane(GROUP).locator('.msg.writing[data-probe="first"] strong', { hasText: "seed trays" }).waitFor();
    const later = await place(alice.pane(GROUP).locator('.msg.writing[data-probe="first"]'));
    assert.ok(later.text.length > early.text.length && reply.replace(/\*\*/g, "").startsWith(later.text.replace(/▍$/, "")),
      `the bubble did not grow: ${JSON.stringify([early, later])}`);
    assert.equal(later.index, early.index);
    // Being written is not unread in Bob's other room: only Alice's question is.
    assert.equal(await bob.roomButton(GROUP).locator(".unread").textContent(), "1");

    for (const each of [alice, bob]) {
      const final = each.message(GROUP, "next to the watering cans and the twine.");
      await final.waitFor({ state: "attached" });
      await writing(each, GROUP).waitFor({ state: "detached" });
      assert.equal(await zarel(each, GROUP).count(), 1, `${each.name}: the reply was added beside its partial text`);
      assert.equal((await place(final)).index, early.index);
      assert.equal(await final.locator("strong", { hasText: "seed trays" }).count(), 1);
    }
    // The reply itself is unread for Bob, once.
    assert.equal(await bob.roomButton(GROUP).locator(".unread").textContent(), "2");
  });

  test("three agents streaming at once read in the same order live and after a reload", { timeout: TEST_TIMEOUT_MS }, async () => {
    // The first to start writes the longest reply: the replies end in the reverse of the order
    // their bubbles began in.
    const words = { Zarel: 120, Ovet: 60, Ulvo: 15 };
    gateways.setDelays({ group: (agent) => ({ Zarel: 0, Ovet: 300, Ulvo: 600 })[agent] });
    gateways.setReplies({ group: (agent) => `${agent}: ${"sow ".repeat(words[agent])}done` });
    gateways.setStreamPace({ chars: 8, ms: 80 });
    const alice = await person("alice");
    const question = `Zarel, Ovet and Ulvo: what do we sow? ${Date.now()}`;
    await alice.say(question);
    const order = (someone) => someone.pane(GROUP).locator(".msg").evaluateAll((nodes, asked) => {
      const at = nodes.findIndex((node) => node.textContent.includes(asked));
      return nodes.slice(at).map((node) => node.dataset.user + (node.classList.contains("writing") ? " writing" : ""));
    }, question);

    await writing(alice, GROUP).nth(2).waitFor();
    assert.deepEqual(await order(alice), ["alice", "Zarel writing", "Ovet writing", "Ulvo writing"]);
    await alice.message(GROUP, "Zarel: sow").and(alice.page.locator(".msg:not(.writing)")).waitFor({ timeout: 20_000 });
    await writing(alice, GROUP).waitFor({ state: "detached" });
    const live = await order(alice);
    assert.deepEqual(live, ["alice", "Ulvo", "Ovet", "Zarel"], "each reply stands where it ended");

    await alice.page.reload();
    await alice.waitConnected();
    await alice.message(GROUP, "Zarel: sow").waitFor();
    assert.deepEqual(await order(alice), live);
    const bob = await person("bob");
    await bob.message(GROUP, "Zarel: sow").waitFor();
    assert.deepEqual(await order(bob), live);
  });

  test("the thinking line goes once the reply's text shows, and the room's dot stays until it is done", { timeout: TEST_TIMEOUT_MS }, async () => {
    gateways.setReplies({ direct: () => "Thinking done: here is the answer, written out slowly enough to be seen." });
    gateways.setStreamPace({ chars: 3, ms: 120 });
    const ida = await person("ida");
    const dm = "dm:ida-zarel";
    await ida.openRoom(dm);
    await ida.say("what now?");
    await ida.page.locator("#thinking", { hasText: "Zarel is thinking" }).waitFor();
    await ida.page.waitForFunction((room) => {
      const text = document.querySelector(`.pane[data-room="${room}"] .msg.writing .text`);
      return text && text.textContent.length > 0;
    }, dm);
    assert.equal(await ida.page.locator("#thinking").textContent(), "");
    assert.equal(await ida.roomButton(dm).locator(".busy").isHidden(), false, "the turn still runs");
    await zarel(ida, dm).and(ida.page.locator(":not(.writing)")).waitFor();
    await ida.roomButton(dm).locator(".busy").waitFor({ state: "hidden" });
  });

  test("a stop removes the reply being written from every page", { timeout: TEST_TIMEOUT_MS }, async () => {
    gateways.setReplies({ direct: () => "A long answer that takes its time, word by word, far longer than the test waits." });
    gateways.setStreamPace({ chars: 2, ms: 150 });
    const alice = await person("alice");
    const dm = "dm:alice-zarel";
    await alice.openRoom(dm);
    await alice.say("tell me slowly");
    await writing(alice, dm).waitFor({ timeout: 5000 });
    await alice.page.locator("#stop-agents").click();
    await writing(alice, dm).waitFor({ state: "detached" });
    await alice.pane(dm).locator(".note", { hasText: "alice stopped the agents." }).waitFor();
    assert.equal(await zarel(alice, dm).count(), 0);
  });
});
