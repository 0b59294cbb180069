import assert from "node:assert/strict";
import { test } from "node:test";

import { continues, previousOf } from "../src/grouping.js";

const at = (user, timestamp) => ({ user, timestamp });

test("a message runs on under the header above it only for the same sender, in order, within five minutes, on one day", () => {
  const above = at("alice", "2025-03-01 10:00:00");
  const cases = [
    { name: "same sender a minute later", next: at("alice", "2025-03-01 10:01:00"), runs: true },
    { name: "same second", next: at("alice", "2025-03-01 10:00:00"), runs: true },
    { name: "just under five minutes", next: at("alice", "2025-03-01 10:04:59"), runs: true },
    { name: "five minutes", next: at("alice", "2025-03-01 10:05:00"), runs: false },
    { name: "another sender", next: at("bob", "2025-03-01 10:00:30"), runs: false },
    { name: "a name differing in case", next: at("Alice", "2025-03-01 10:00:30"), runs: false },
    { name: "earlier than the one above", next: at("alice", "2025-03-01 09:59:00"), runs: false },
    { name: "a stamp that does not parse", next: at("alice", "soon"), runs: false },
  ];
  for (const { name, next, runs } of cases) assert.equal(continues(previousOf(above), next), runs, name);
});

test("the first message of a day starts a new run, even a minute after midnight", () => {
  const late = previousOf(at("alice", "2025-03-01 23:59:30"));
  assert.equal(continues(late, at("alice", "2025-03-02 00:00:10")), false);
});

test("nothing runs on under a note or the top of a pane", () => {
  assert.equal(continues(null, at("alice", "2025-03-01 10:00:00")), false);
  assert.equal(previousOf(at("alice", "not a stamp")), null);
});
