// Desktop notifications and the title's count while the tab is hidden, against the real server.
// The page hooks (lib/page_hooks.mjs) hide the tab and record what the page raises.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { clickNotification, notificationsShown, pageHooks, permissionAsked, setHidden } from "./lib/page_hooks.mjs";
import { startRoom } from "./lib/room.mjs";

const GROUP = "group";
const TEST_TIMEOUT_MS = 45_000;

describe("notifications", { timeout: 180_000 }, () => {
  let room;
  let gateways;
  let server;
  let browser;

  const person = (name, options) => room.people.join(name, options);
  const title = (someone) => someone.page.title();
  const waitForTitle = (someone, expected) =>
    someone.page.waitForFunction((text) => document.title === text, expected).catch(async (error) => {
      throw new Error(`title "${await title(someone)}", not "${expected}": ${error.message}`);
    });
  const waitForNotifications = (someone, count) =>
    someone.page.waitForFunction((n) => window.e2eNotifications.shown.length >= n, count);

  before(async () => {
    room = await startRoom();
    ({ gateways, server, browser } = room);
  });

  afterEach(async () => {
    await room.people.leave();
  });

  after(async () => {
    await room?.close();
  });

  test("a hidden tab notifies of direct replies and mentions, counts them in the title, and a click opens the room", { timeout: 60_000 }, async () => {
    const elodie = await person("Élodie", { permissions: ["notifications"], initScript: pageHooks() });
    const bob = await person("bob");
    const dm = "dm:Élodie-zarel";
    const bell = elodie.page.locator("#notify-button");
    assert.equal(await bell.getAttribute("data-state"), "granted");
    assert.equal(await bell.getAttribute("aria-label"), "Notifications on");
    assert.equal(await permissionAsked(elodie), 0);

    await setHidden(elodie, true);
    await elodie.openRoom(dm);
    // Her own message names her and lands in her room: neither makes it notify.
    await elodie.say("Élodie asks: is the shed locked?");
    await waitForNotifications(elodie, 1);

    // Whole words in any script, any case: a letter or digit next to the name makes another word.
    const mentions = [
      { text: "ÉLODIE, can you look at the hose?", notifies: true },
      { text: "thanks (élodie)", notifies: true },
      { text: "ask Élodie's sister", notifies: true },
      { text: "Élodies are rare", notifies: false },
      { text: "the xÉlodie account", notifies: false },
      { text: "Élodie2 is someone else", notifies: false },
      { text: "nobody is named here", notifies: false },
    ];
    for (const { text } of mentions) await bob.say(text);
    await bob.say("last one, Élodie");
    await waitForNotifications(elodie, 5);
    await elodie.message(GROUP, "last one, Élodie").waitFor({ state: "attached" });

    const expected = [
      { title: "Zarel", body: "Zarel here. You asked: Élodie asks: is the shed locked?", tag: dm },
      ...mentions.filter((m) => m.notifies).map((m) => ({ title: "bob in # group", body: m.text, tag: GROUP })),
      { title: "bob in # group", body: "last one, Élodie", tag: GROUP },
    ];
    assert.deepEqual(await notificationsShown(elodie), expected);
    assert.equal(await title(elodie), "(5) palaverly");

    await clickNotification(elodie, 1);
    assert.equal(await elodie.page.evaluate(() => window.e2eFocusCalls), 1);
    await elodie.page.locator(`.pane[data-room="${GROUP}"]:not([hidden])`).waitFor();
    assert.equal(await elodie.page.locator("#room-title").textContent(), "# group");
    assert.equal(await title(elodie), "(5) palaverly");
    await setHidden(elodie, false);
    await waitForTitle(elodie, "palaverly");

    // Back hidden, from its first frame: the history replayed on joining never notifies.
    await setHidden(elodie, true);
    await elodie.page.reload();
    await elodie.waitConnected();
    await elodie.message(GROUP, "last one, Élodie").waitFor();
    await bob.say("live again, élodie");
    await waitForNotifications(elodie, 1);
    await elodie.message(GROUP, "live again, élodie").waitFor();
    assert.deepEqual((await notificationsShown(elodie)).map((n) => n.body), ["live again, élodie"]);
    await waitForTitle(elodie, "(1) palaverly");
  });

  const permissions = [
    { name: "dora", permission: "default", answer: "granted", before: "Turn on notifications", after: "granted", asked: 1 },
    { name: "emil", permission: "default", answer: "denied", before: "Turn on notifications", after: "denied", asked: 1 },
    { name: "fay", permission: "denied", answer: "granted", before: "Notifications blocked", after: "denied", asked: 0 },
  ];
  for (const { name, permission, answer, before: label, after: settled, asked } of permissions) {
    test(`the bell asks for permission only when pressed (${permission}, answered ${answer})`, { timeout: TEST_TIMEOUT_MS }, async () => {
      const someone = await person(name, { initScript: pageHooks({ permission, answer }) });
      const bob = await person("bob");
      const bell = someone.page.locator("#notify-button");
      assert.equal(await bell.getAttribute("data-state"), permission);
      assert.equal(await bell.getAttribute("aria-label"), label);
      assert.equal(await permissionAsked(someone), 0);

      await bell.click();
      await someone.page.locator(`#notify-button[data-state="${settled}"]`).waitFor();
      assert.equal(await permissionAsked(someone), asked);

      // Without the permission the title still counts what called for the person.
      await setHidden(someone, true);
      await bob.say(`${name}, the gate is open`);
      await someone.message(GROUP, `${name}, the gate is open`).waitFor();
      await waitForTitle(someone, "(1) palaverly");
      assert.equal((await notificationsShown(someone)).length, settled === "granted" ? 1 : 0);
    });
  }
});
