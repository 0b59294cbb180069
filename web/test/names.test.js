import assert from "node:assert/strict";
import { test } from "node:test";

import { directRoomPeople, nameProblem, othersDirectRoom, parseDmRoom } from "../src/names.js";

const agents = [{ id: "zarel", name: "Zarel", host: "a" }, { id: "ovet", name: "Ovet", host: "b" }];

test("a name the server would refuse is told why, before the page connects", () => {
  const cases = [
    { name: "alice", problem: "" },
    { name: "Anne-Marie O'Neil", problem: "" },
    { name: "é".repeat(50), problem: "" },
    { name: "é".repeat(51), problem: /at most 100 bytes; this one has 102/ },
    { name: "two\nlines", problem: /line breaks/ },
    { name: "tab\there", problem: /line breaks, tabs/ },
    { name: "a] b", problem: /"\] "/ },
    { name: "a]b", problem: "" },
    { name: "SYSTEM", problem: /server's own name/ },
    { name: "zarel", problem: /"Zarel" is an agent's name/ },
  ];
  for (const { name, problem } of cases) {
    const told = nameProblem(name, agents);
    if (problem instanceof RegExp) assert.match(told, problem, JSON.stringify(name));
    else assert.equal(told, problem, JSON.stringify(name));
  }
});

test("a direct room's people are found as the server finds them, a dash in a name kept", () => {
  const cases = [
    { room: "dm:alice-zarel", people: ["alice"] },
    { room: "dm:anne-marie-zarel", people: ["anne-marie"] },
    { room: "dm:alice-zarel-bob", people: ["alice", "bob"] },
    { room: "dm:Alice-ZAREL", people: ["alice"] },
    { room: "dm:alice-bob", people: ["alice", "bob"] },
    { room: "dm:alice", people: ["alice"] },
  ];
  for (const { room, people } of cases) assert.deepEqual(directRoomPeople(room, agents), people, room);
});

test("another person's direct room is told apart from the person's own and from the group", () => {
  assert.equal(othersDirectRoom("dm:bob-zarel", "alice", agents), true);
  assert.equal(othersDirectRoom("dm:alice-zarel", "Alice", agents), false);
  assert.equal(othersDirectRoom("group", "alice", agents), false);
  assert.deepEqual(parseDmRoom("dm:anne-marie-zarel"), { user: "anne-marie", agentId: "zarel" });
  assert.equal(parseDmRoom("dm:-zarel"), null);
});
