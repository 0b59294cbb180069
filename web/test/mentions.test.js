import assert from "node:assert/strict";
import { test } from "node:test";

import { callsFor, mentionCandidates, mentionMatcher, mentionQuery } from "../src/mentions.js";

const agents = [{ id: "zarel", name: "Zarel", host: "" }, { id: "ovet", name: "Ovet", host: "" }, { id: "ulvo", name: "Ulvo", host: "" }];

test("the @word ending at the caret is the one completed", () => {
  const cases = [
    { value: "@", caret: 1, found: { start: 0, end: 1, query: "" } },
    { value: "hey @ov", caret: 7, found: { start: 4, end: 7, query: "ov" } },
    { value: "hey @ov and more", caret: 7, found: { start: 4, end: 7, query: "ov" } },
    { value: "mail me at a@z", caret: 14, found: null },
    { value: "@zarel done", caret: 11, found: null },
    { value: "line\n@é", caret: 7, found: { start: 5, end: 7, query: "é" } },
  ];
  for (const { value, caret, found } of cases) assert.deepEqual(mentionQuery(value, caret), found, JSON.stringify(value));
  assert.equal(mentionQuery("@za", 1, 3), null, "a selection completes nothing");
});

test("an agent is offered by the start of its name or of its key, case ignored", () => {
  assert.deepEqual(mentionCandidates(agents, "").map((a) => a.name), ["Zarel", "Ovet", "Ulvo"]);
  assert.deepEqual(mentionCandidates(agents, "ZA").map((a) => a.name), ["Zarel"]);
  assert.deepEqual(mentionCandidates(agents, "x").map((a) => a.name), []);
});

test("a person is named only by their name as a whole word, in any script", () => {
  const names = mentionMatcher("alice");
  const cases = [
    ["hi alice", true], ["Alice, look", true], ["(alice)", true], ["ALICE!", true],
    ["malice", false], ["alice2", false], ["alicé", false], ["Ålice", false],
  ];
  for (const [text, named] of cases) assert.equal(names(text), named, text);
  assert.equal(mentionMatcher("a.b")("axb"), false, "the name is no pattern");
  assert.equal(mentionMatcher("Jörg")("jörg?"), true);
});

test("a message calls for the person when it is a direct message to them or names them, never their own", () => {
  const names = mentionMatcher("alice");
  const cases = [
    { message: { user: "Zarel", room: "dm:alice-zarel", text: "done" }, calls: true },
    { message: { user: "bob", room: "", text: "alice, lunch?" }, calls: true },
    { message: { user: "bob", room: "", text: "lunch?" }, calls: false },
    { message: { user: "alice", room: "", text: "alice here" }, calls: false },
    { message: { user: "system", room: "", text: "alice stopped the agents." }, calls: false },
  ];
  for (const { message, calls } of cases) assert.equal(callsFor(message, "alice", names), calls, JSON.stringify(message));
});
