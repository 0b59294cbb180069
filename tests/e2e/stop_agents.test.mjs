// Agents at work as the page shows them: the room list's working mark, and the control that
// stops them, against the real server with slow fake gateways.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { startRoom } from "./lib/room.mjs";

const GROUP = "group";
const TEST_TIMEOUT_MS = 45_000;
const PHONE = { width: 390, height: 760 };

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe("agents at work", { timeout: 180_000 }, () => {
  let room;
  let gateways;
  let server;
  let browser;

  const person = (name, options) => room.people.join(name, options);
  const stopControl = (someone) => someone.page.locator("#stop-agents");
  const agentMessages = (someone, room) => someone.messages(room).and(someone.page.locator(".msg.agent"));
  const stopNotice = (someone, room, by) => someone.pane(room).locator(".note", { hasText: `${by} stopped the agents.` });

  before(async () => {
    room = await startRoom();
    ({ gateways, server, browser } = room);
  });

  afterEach(async () => {
    // Whatever a test left running ends here, so that the next one starts with idle agents.
    await fetch(`${server.baseURL}/api/stop`, { method: "POST", body: "{}" });
    await room.people.leave();
    gateways.setReplies({});
    gateways.setDelays({});
  });

  after(async () => {
    await room?.close();
  });

  test("a storm of agents' replies shows Stop agents, on a phone too, and pressing it stops them for everyone", { timeout: 60_000 }, async () => {
    // Every relayed reply answers the agent that spoke, by name: pairs of agents talk on and on.
    gateways.setDelays({ group: 400 });
    gateways.setReplies({ relayed: (agent, from) => `${from}, ${agent} has one more thought` });
    const alice = await person("alice", { viewport: PHONE });
    const bob = await person("bob");
    assert.equal(await stopControl(alice).isHidden(), true);

    let releaseStop;
    const stopHeld = new Promise((resolve) => { releaseStop = resolve; });
    const stopBodies = [];
    await alice.page.route("**/api/stop", async (route) => {
      stopBodies.push(route.request().postDataJSON());
      await stopHeld;
      await route.continue();
    });

    await alice.say("Zarel, Ovet and Ulvo: plan the garden together");
    await stopControl(alice).waitFor();
    await stopControl(bob).waitFor();
    const box = await stopControl(alice).boundingBox();
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= PHONE.width && box.y + box.height <= PHONE.height,
      `the control lies outside the phone's screen: ${JSON.stringify(box)}`);
    await agentMessages(alice, GROUP).nth(5).waitFor();

    await stopControl(alice).click();
    await alice.page.locator("#stop-agents:disabled", { hasText: "Stopping…" }).waitFor();
    releaseStop();

    // Bob's control goes with the notice, well before his last agent's reply would let it go.
    for (const each of [alice, bob]) {
      await stopNotice(each, GROUP, "alice").waitFor();
      await stopControl(each).waitFor({ state: "hidden", timeout: 3000 });
    }
    assert.deepEqual(stopBodies, [{ by: "alice", room: GROUP }]);
    assert.equal(await alice.pane(GROUP).locator(".msg", { hasText: "stopped the agents" }).count(), 0);
    const seen = [await agentMessages(alice, GROUP).count(), await agentMessages(bob, GROUP).count()];
    await delay(2000);
    assert.deepEqual([await agentMessages(alice, GROUP).count(), await agentMessages(bob, GROUP).count()], seen);
    assert.equal(await stopControl(alice).isHidden(), true);
  });

  const endings = [
    { ending: "answers", stop: false },
    { ending: "is stopped", stop: true },
  ];
  for (const { ending, stop } of endings) {
    test(`an agent's entry in the room list shows it working while its call runs, until it ${ending}`, { timeout: TEST_TIMEOUT_MS }, async () => {
      gateways.setDelays({ direct: 2500 });
      const older = `an older reply of Ovet's (${ending})`;
      const sent = await fetch(`${server.baseURL}/api/send`, { method: "POST", body: JSON.stringify({ from: "Ovet", room: GROUP, text: older }) });
      assert.equal(sent.status, 200);
      const alice = await person("alice");
      const bob = await person("bob");
      const room = "dm:alice-zarel";
      const working = (someone, dmRoom) => someone.roomButton(dmRoom).locator(".busy:not([hidden])");
      // An agent's reply in the history is no agent at work.
      await alice.message(GROUP, older).waitFor();
      assert.equal(await stopControl(alice).isHidden(), true);
      await alice.openRoom(room);

      const question = `where are the seed trays (${ending})`;
      await alice.say(question);
      await working(alice, room).waitFor();
      // The mark is the turn's, in its room: not Bob's own room with Zarel, not another agent's.
      assert.equal(await working(alice, "dm:alice-ovet").count(), 0);
      assert.match(await alice.roomButton(room).textContent(), /working…/);
      await stopControl(alice).waitFor();
      // The group is told nothing of it: neither the thinking line nor Stop, which stops a room's own.
      await alice.openRoom(GROUP);
      assert.equal(await alice.page.locator("#thinking").textContent(), "");
      assert.equal(await stopControl(alice).isHidden(), true);
      await alice.openRoom(room);
      assert.equal(await alice.page.locator("#thinking").textContent(), "Zarel is thinking…");
      await delay(1200);
      assert.equal(await working(alice, room).count(), 1, "the mark went before the call ended");
      assert.equal(await working(bob, "dm:bob-zarel").count(), 0);
      assert.equal(await bob.page.locator("#thinking").textContent(), "");

      if (stop) await stopControl(alice).click();
      else await alice.message(room, `Zarel here. You asked: ${question}`).waitFor();
      await working(alice, room).waitFor({ state: "detached" });
      if (stop) {
        // Told in the stopped room alone, quietly: no unread mark anywhere, nothing on Bob's page.
        await stopNotice(alice, room, "alice").waitFor();
        await stopControl(alice).waitFor({ state: "hidden" });
        assert.equal(await bob.page.locator(".note", { hasText: "stopped the agents" }).count(), 0);
        assert.equal(await alice.page.locator("#room-list .unread:not([hidden])").count(), 0);
        await delay(2000);
        assert.equal(await agentMessages(alice, room).filter({ hasText: question }).count(), 0);
      }
    });
  }

  const failures = [
    { name: "refused", fault: (route) => route.fulfill({ status: 503, body: "agents are busy\n" }), shown: "Stop agents: agents are busy" },
    { name: "an unreachable server", fault: (route) => route.abort(), shown: "Stop agents: the server could not be reached" },
    { name: "a refusal without words", fault: (route) => route.fulfill({ status: 500, body: "" }), shown: "Stop agents: stop failed (HTTP 500)" },
  ];
  for (const { name, fault, shown } of failures) {
    test(`a stop that fails (${name}) says why and can be pressed again`, { timeout: TEST_TIMEOUT_MS }, async () => {
      gateways.setDelays({ direct: 6000 });
      const alice = await person("alice");
      await alice.openRoom("dm:alice-ovet");
      await alice.page.route("**/api/stop", fault);
      await alice.say("count the tomato plants");
      await stopControl(alice).click();
      await alice.page.locator("#compose-error", { hasText: shown }).waitFor();
      await alice.page.locator("#stop-agents:not([hidden]):enabled").waitFor();
      assert.equal(await alice.page.locator("#thinking").textContent(), "Ovet is thinking…");

      await alice.page.unroute("**/api/stop");
      await stopControl(alice).click();
      await stopControl(alice).waitFor({ state: "hidden" });
      assert.equal(await alice.page.locator("#compose-error").textContent(), "");
    });
  }
});
