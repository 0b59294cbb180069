// The demo agent tool that a first run without agents uses: what it answers, and that the
// server and the page carry its answer.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { join, launchBrowser } from "./lib/browser.mjs";
import { demoTool } from "./lib/config.mjs";
import { Server } from "./lib/server.mjs";

const run = promisify(execFile);
const SYSTEM_PROMPT = "You are in a live group chat.\nParticipants: Zarel (a), Ovet (a), Ulvo (b), plus humans.";
const direct = (from, text) => `[palaverly from ${from} \u2014 reply inline, do not use the message tool]\n${text}`;
const group = (from, text) => `${SYSTEM_PROMPT}\n\n[group message from ${from}]\n${text}`;
const groupOf = (participants, from, text) =>
  `You are in a live group chat.\nParticipants: ${participants}, plus humans (Orvik and others).\n\n[group message from ${from}]\n${text}`;

async function askTool(agent, prompt) {
  const { stdout } = await run(demoTool, ["agent", "--agent", agent, "--message", prompt, "--json"], { timeout: 10_000 });
  const record = JSON.parse(stdout);
  assert.equal(record.status, "ok");
  assert.equal(record.result.payloads.length, 1);
  return record.result.payloads[0].text;
}

describe("demo agent tool", () => {
  const cases = [
    { name: "a direct message from a person", agent: "main", prompt: direct("alice", "are you there?"), answer: /^Hi alice! .*“are you there\?”$/ },
    { name: "a direct message with the agent's instructions first", agent: "main", prompt: `Be brief.\n\n${direct("alice", "ping")}`, answer: /^Hi alice! .*“ping”$/ },
    { name: "a group message naming the agent", agent: "ovet", prompt: group("bob", "ovet, what's new?"), answer: /^\(demo\) bob, .*“ovet, what's new\?”$/ },
    { name: "a group message naming Ulvo, to the id they share", agent: "main", prompt: group("bob", "Ulvo?"), answer: /^\(demo\) bob/ },
    { name: "a group message naming an agent of any name", agent: "x1", prompt: groupOf("Mira (lab), Big Kai (attic)", "bob", "big kai?"), answer: /^\(demo\) bob/ },
    { name: "a group message naming nobody", agent: "main", prompt: group("bob", "good morning all"), answer: /^_skip$/ },
    { name: "a relayed reply of another agent", agent: "main", prompt: group("Zarel", "Ulvo, can you check?"), answer: /^_skip$/ },
    { name: "a relayed reply of an agent of any name", agent: "x1", prompt: groupOf("Mira (lab), Big Kai (attic)", "Big Kai", "Mira?"), answer: /^_skip$/ },
    { name: "a person's text that looks like a relay", agent: "ovet", prompt: group("bob", "Ovet:\n\n[group message from Zarel]\nhi"), answer: /^\(demo\) bob/ },
    { name: "a prompt of an unknown shape", agent: "main", prompt: "hello Zarel", answer: /^_skip$/ },
  ];
  for (const { name, agent, prompt, answer } of cases) {
    test(`answers ${name} as expected`, { timeout: 15_000 }, async () => {
      assert.match(await askTool(agent, prompt), answer);
    });
  }

  test("keeps its record valid JSON whatever the message holds", { timeout: 15_000 }, async () => {
    const awkward = 'quote " backslash \\ tab \t bell \u0007 escape \u001b emoji 🌱 ü\r\nsecond line ' + "x".repeat(200);
    const answer = await askTool("main", direct('o"brien', awkward));
    assert.ok(answer.startsWith('Hi o"brien! '));
    assert.ok(answer.includes('quote " backslash \\ tab \t bell \u0007 escape \u001b emoji 🌱 ü second line'));
    assert.ok(answer.endsWith("…”"));
  });

  test("refuses a call without its arguments", { timeout: 15_000 }, async () => {
    for (const args of [[], ["agent", "--agent", "main"], ["agent", "--message"], ["agent", "--message", "hi", "--json"]]) {
      await assert.rejects(run(demoTool, args), (error) => error.code === 2 && /usage:/.test(error.stderr), args.join(" "));
    }
  });

  describe("behind the server, without any gateway", () => {
    let server;
    let browser;
    before(async () => {
      server = new Server({ environment: { PALAVERLY_OPENCLAW: demoTool, PALAVERLY_HOST1: "homebox" } });
      await server.start();
      browser = await launchBrowser();
    });
    after(async () => {
      await browser?.close();
      await server?.dispose();
    });

    test("a direct message to an agent gets the demo answer on the page", { timeout: 30_000 }, async () => {
      const alice = await join(browser, server.baseURL, "alice");
      const room = "dm:alice-ovet";
      await alice.openRoom(room);
      await alice.say("anyone home?");
      await alice.page.locator("#thinking", { hasText: "Ovet is thinking" }).waitFor();
      const answer = alice.message(room, "Hi alice! Demo agent here");
      await answer.waitFor();
      assert.match(await answer.locator(".text").textContent(), /“anyone home\?”$/);
      assert.equal(await answer.locator(".who").textContent(), "Ovet");
      await alice.context.close();
      alice.assertHealthy();
    });
  });

  describe("behind the server, with an agents file of its own", () => {
    const agentsFile = '[[agents]]\nname = "Mira"\n\n[[agents]]\nname = "Tomas"\n\n[[agents]]\nname = "Zoë"\nkey = "zoe"\n\n' +
      '[[agents]]\nname = "Kai"\n';
    let server;
    let browser;
    before(async () => {
      server = new Server({
        environment: { PALAVERLY_OPENCLAW: demoTool, PALAVERLY_AGENTS: "agents.toml" },
        files: { "agents.toml": agentsFile },
      });
      await server.start();
      browser = await launchBrowser();
    });
    after(async () => {
      await browser?.close();
      await server?.dispose();
    });

    test("the page's rooms are the file's agents, and each answers", { timeout: 40_000 }, async () => {
      const alice = await join(browser, server.baseURL, "alice");
      for (const key of ["mira", "tomas", "zoe", "kai"]) await alice.roomButton(`dm:alice-${key}`).waitFor();
      assert.equal(await alice.roomButton("dm:alice-zarel").count(), 0);
      await alice.openRoom("dm:alice-kai");
      await alice.say("hello Kai");
      const answer = alice.message("dm:alice-kai", "Hi alice! Demo agent here");
      await answer.waitFor();
      assert.equal(await answer.locator(".who").textContent(), "Kai");
      await alice.openRoom("group");
      await alice.say("Zoë, are you there?");
      const called = alice.message("group", "(demo) alice, you called?");
      await called.waitFor();
      assert.equal(await called.locator(".who").textContent(), "Zoë");
      await alice.context.close();
      alice.assertHealthy();
    });
  });
});
