// A room of people, each with a name and a key of their own (the users file that `palaverly user
// add` writes): the page logs them in, takes their name from the session, shows nobody another
// person's direct rooms, stops only the room it stops, and logs out here or everywhere.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { ACTION_TIMEOUT_MS, Person, join, launchBrowser } from "./lib/browser.mjs";
import { serverBinary } from "./lib/config.mjs";
import { NginxProxy } from "./lib/nginx.mjs";
import { startRoom } from "./lib/room.mjs";

const GROUP = "group";
const TEST_TIMEOUT_MS = 45_000;

let counter = 0;
const unique = (text) => `${text} p${++counter}${Math.random().toString(36).slice(2, 6)}`;

// Adds a person to the users file and gives back the key, which the command prints once.
async function addPerson(usersFile, name) {
  const { stdout } = await promisify(execFile)(serverBinary, ["user", "add", name], {
    env: { PATH: process.env.PATH, ASAN_OPTIONS: process.env.ASAN_OPTIONS || "", PALAVERLY_USERS: usersFile },
  });
  const key = stdout.split("\n")[1].trim();
  assert.ok(key.length >= 20, `no key in ${JSON.stringify(stdout)}`);
  return key;
}

describe("people with keys of their own", { timeout: 180_000 }, () => {
  let dir;
  let room;
  let gateways;
  let keys;

  const person = (name, options) => room.people.join(name, { accessKey: keys[name], ...options });
  const loginDialog = (someone) => someone.page.locator("#name-dialog[open] #key-input:visible");
  const writing = (someone, roomId) => someone.pane(roomId).locator(".msg.agent.writing");

  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), "palaverly-people-"));
    const usersFile = path.join(dir, "users");
    keys = { alice: await addPerson(usersFile, "alice"), bob: await addPerson(usersFile, "bob") };
    room = await startRoom({ environment: { PALAVERLY_USERS: usersFile, PALAVERLY_STREAM: "1" } });
    ({ gateways } = room);
  });

  afterEach(async () => {
    await room.people.leave();
    gateways.setReplies({});
    gateways.setDelays({});
    gateways.setStreamPace({});
  });

  after(async () => {
    await room?.close();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  // A browser at the page, not logged in unless `cookies` hold a session; checked with the test's people.
  async function openPage(cookies = []) {
    const context = await room.browser.newContext({ baseURL: room.server.baseURL });
    context.setDefaultTimeout(ACTION_TIMEOUT_MS);
    await context.addCookies(cookies);
    const page = await context.newPage();
    const someone = new Person(context, page, "stranger");
    room.people.open.push(someone);
    await page.goto("/");
    return someone;
  }

  test("the page asks for a name and its key, and the name is the session's", { timeout: TEST_TIMEOUT_MS }, async () => {
    const stranger = await openPage();
    const { page } = stranger;
    await loginDialog(stranger).waitFor();
    assert.equal(await page.locator("#name-title").textContent(), "Log in to palaverly");
    assert.ok(await page.locator("#name-rule").isHidden());
    const attempts = [
      { name: "alice", key: keys.bob },
      { name: "mallory", key: keys.alice },
    ];
    for (const { name, key } of attempts) {
      await page.locator("#name-input").fill(name);
      await page.locator("#key-input").fill(key);
      await page.locator("#key-input").press("Enter");
      await page.locator("#name-error", { hasText: "That name and key do not match." }).waitFor();
    }
    await page.locator("#name-input").fill("alice");
    await page.locator("#key-input").fill(keys.alice);
    await page.locator("#join").click();
    await stranger.waitConnected();
    assert.equal(await page.locator("#me-name").textContent(), "alice");
    assert.ok(await page.locator("#rename").isHidden(), "no other name to choose");
    assert.ok(await page.locator("#logout").isVisible());
    assert.ok(await page.locator("#logout-everywhere").isVisible());
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }) + document.cookie);
    assert.ok(!stored.includes(keys.alice), "the key is kept nowhere the page can read");

    // A socket of alice's session that asks for another person's name, an agent's or the
    // system's is refused or still speaks as alice.
    const bob = await person("bob");
    for (const name of ["bob", "Zarel", "system"]) {
      const forged = unique(`forged as ${name}`);
      const opened = await page.evaluate(([user, text]) => new Promise((resolve) => {
        const socket = new WebSocket(`ws://${location.host}/ws?user=${user}`);
        socket.onopen = () => { socket.send(JSON.stringify({ text, room: "group" })); setTimeout(() => { socket.close(); resolve(true); }, 200); };
        socket.onclose = () => resolve(false);
      }), [name, forged]);
      const marker = unique("after the forgery");
      await bob.say(marker);
      await bob.message(GROUP, marker).waitFor();
      const shown = bob.pane(GROUP).locator(".msg, .note").filter({ hasText: forged });
      assert.equal(await shown.count(), opened ? 1 : 0, name);
      if (opened) assert.equal(await shown.getAttribute("data-user"), "alice", name);
    }
  });

  test("two people never see each other's direct rooms, live or after a reload", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice");
    const bob = await person("bob");
    const aliceRoom = "dm:alice-zarel";
    const bobRoom = "dm:bob-ovet";
    await alice.openRoom(aliceRoom);
    await bob.openRoom(bobRoom);
    const secret = unique("my bank PIN is 4321");
    const bobs = unique("bob's surprise party");
    await alice.say(secret);
    await bob.say(bobs);
    // Neither the thinking nor the reply reaches the other.
    await alice.page.locator("#thinking", { hasText: "Zarel is thinking" }).waitFor();
    assert.ok(!(await bob.page.locator("#thinking").textContent()).includes("Zarel"), "bob is told of alice's turn");
    await alice.message(aliceRoom, `Zarel here. You asked: ${secret}`).waitFor();
    await bob.message(bobRoom, `Ovet here. You asked: ${bobs}`).waitFor();
    const marker = unique("both in the group");
    await alice.openRoom(GROUP);
    await alice.say(marker);

    const checks = async (when) => {
      for (const [someone, other, theirs, words] of [[alice, bob, bobRoom, bobs], [bob, alice, aliceRoom, secret]]) {
        await someone.message(GROUP, marker).waitFor({ state: "attached" });
        assert.equal(await someone.page.locator(".msg", { hasText: words }).count(), 0, `${someone.name} ${when}: ${other.name}'s words`);
        assert.equal(await someone.roomButton(theirs).count(), 0, `${someone.name} ${when}: ${other.name}'s room`);
        assert.equal(await someone.page.locator("#room-list .room").count(), 4, `${someone.name} ${when}: the group and three agents`);
      }
      assert.equal(await alice.message(aliceRoom, secret).count(), 2, `alice ${when}`);
      assert.equal(await bob.message(bobRoom, bobs).count(), 2, `bob ${when}`);
    };
    await checks("live");
    for (const each of [alice, bob]) {
      await each.page.reload();
      await each.waitConnected();
    }
    await checks("after a reload");

    await bob.page.locator("#search-input").fill("PIN");
    await bob.page.locator("#search-input").press("Enter");
    await bob.page.locator(".search-view .older", { hasText: "No messages found." }).waitFor();
  });

  test("Bob's Stop in the group leaves Alice's direct reply writing", { timeout: TEST_TIMEOUT_MS }, async () => {
    gateways.setReplies({
      direct: () => "Ulvo writes a long and careful answer, word by word, to the very end.",
      group: (agent) => `${agent} rambles on and on about the weather in the garden all afternoon long.`,
    });
    gateways.setStreamPace({ chars: 2, ms: 100 });
    const alice = await person("alice");
    const bob = await person("bob");
    const dm = "dm:alice-ulvo";
    await alice.openRoom(dm);
    await alice.say("tell me about the soil");
    await writing(alice, dm).waitFor();
    await bob.say("Zarel, how is the weather?");
    await writing(bob, GROUP).waitFor();

    let body;
    bob.page.on("request", (request) => { if (request.url().endsWith("/api/stop")) body = request.postDataJSON(); });
    await bob.page.locator("#stop-agents").click();
    await bob.pane(GROUP).locator(".note", { hasText: "bob stopped the agents." }).waitFor();
    assert.deepEqual(body, { by: "bob", room: GROUP });
    await writing(bob, GROUP).waitFor({ state: "detached" });

    // Alice's reply goes on growing and ends as her message, with no notice in her room.
    const before = await writing(alice, dm).locator(".text").textContent();
    await alice.message(dm, "to the very end.").and(alice.page.locator(".msg:not(.writing)")).waitFor({ timeout: 15_000 });
    assert.ok(before.length < "Ulvo writes a long and careful answer, word by word, to the very end.".length);
    assert.equal(await alice.pane(dm).locator(".note").count(), 0);
    await alice.pane(GROUP).locator(".note", { hasText: "bob stopped the agents." }).waitFor({ state: "attached" });
  });

  test("Log out ends this browser's session, Log out everywhere every one of them", { timeout: TEST_TIMEOUT_MS }, async () => {
    const first = await person("alice");
    const second = await person("alice");
    const saved = await first.context.cookies();

    await first.page.locator("#logout").click();
    await loginDialog(first).waitFor();
    assert.equal(await first.page.locator("#name-input").inputValue(), "");
    // The cookie saved before is refused; the other browser is still in.
    const replayed = await openPage(saved);
    await loginDialog(replayed).waitFor();
    await second.page.reload();
    await second.waitConnected();

    await first.page.locator("#name-input").fill("alice");
    await first.page.locator("#key-input").fill(keys.alice);
    await first.page.locator("#key-input").press("Enter");
    await first.waitConnected();
    await first.page.locator("#logout-everywhere").click();
    await loginDialog(first).waitFor();
    await second.page.reload();
    await loginDialog(second).waitFor();
  });

  test("behind the shipped nginx, a person logs in over https and talks over wss", { timeout: TEST_TIMEOUT_MS }, async () => {
    const proxy = new NginxProxy({ upstreamPort: room.server.port });
    let browser;
    try {
      await proxy.start();
      browser = await launchBrowser({ args: [`--ignore-certificate-errors-spki-list=${proxy.spkiHash}`] });
      const alice = await join(browser, proxy.baseURL, "alice", { accessKey: keys.alice });
      const bob = await join(browser, proxy.baseURL, "bob", { accessKey: keys.bob });
      for (const each of [alice, bob]) {
        assert.ok(each.sockets.every((url) => url.startsWith(`wss://127.0.0.1:${proxy.httpsPort}/ws?`)), each.sockets.join(", "));
        const [cookie] = (await each.context.cookies()).filter((c) => c.name === "palaverly_session");
        assert.ok(cookie && cookie.secure && cookie.httpOnly, JSON.stringify(cookie));
      }
      const hello = unique("hello through the proxy");
      await alice.say(hello);
      await bob.message(GROUP, hello).waitFor();
      await alice.openRoom("dm:alice-ovet");
      const question = unique("a question for Ovet alone");
      await alice.say(question);
      await alice.message("dm:alice-ovet", `Ovet here. You asked: ${question}`).waitFor();
      const still = unique("bob still here");
      await bob.say(still);
      await bob.message(GROUP, still).waitFor();
      assert.equal(await bob.page.locator(".msg", { hasText: question }).count(), 0);
      alice.assertHealthy();
      bob.assertHealthy();
    } finally {
      await browser?.close();
      await proxy.dispose();
    }
  });
});
