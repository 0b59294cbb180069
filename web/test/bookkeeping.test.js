import assert from "node:assert/strict";
import { test } from "node:test";

import { canLoad, forgetOlder, learnCursor, olderState, unknownOlder } from "../src/older_cursor.js";
import { SeenMessages } from "../src/seen.js";
import { UnreadBook, roomBeside } from "../src/unread.js";

const message = (text, timestamp = "2025-03-01 10:00:00") => ({ timestamp, user: "alice", text, to: "", room: "", kind: "", image_url: "" });

test("a message brought again by a later road is drawn once, two equal ones both", () => {
  const seen = new SeenMessages();
  const history = seen.road();
  assert.deepEqual([message("a"), message("ok"), message("ok")].map((m) => seen.take(m, history)), [true, true, true]);
  // The socket's replay repeats the history, then goes on live with a third "ok".
  const replay = seen.road();
  assert.deepEqual([message("a"), message("ok"), message("ok"), message("ok")].map((m) => seen.take(m, replay)), [false, false, false, true]);
  // The same text in another room or at another time is another message.
  assert.equal(seen.take({ ...message("a"), room: "dm:alice-zarel" }, seen.road()), true);
  assert.equal(seen.take(message("a", "2025-03-01 10:00:01"), seen.road()), true);
});

test("unread messages are counted per room with the first one kept, and read at once", () => {
  const book = new UnreadBook();
  assert.equal(book.add("group", "m1"), 1);
  assert.equal(book.add("group", "m2"), 2);
  book.add("dm:alice-zarel", "d1");
  assert.equal(book.first("group"), "m1");
  assert.equal(book.total(), 3);
  assert.deepEqual(book.clear("group"), { count: 2, first: "m1" });
  assert.equal(book.count("group"), 0);
  assert.deepEqual(book.clear("group"), { count: 0, first: null });
  assert.equal(book.total(), 1);
});

test("an unread message the pane lets go of no longer counts, and the next one becomes the first", () => {
  const book = new UnreadBook();
  book.add("group", "m1");
  book.add("group", "m2");
  book.forget("group", "m0", "m1");  // one that was read: nothing changes
  assert.equal(book.count("group"), 2);
  book.forget("group", "m1", "m2");
  assert.deepEqual([book.count("group"), book.first("group")], [1, "m2"]);
  book.forget("group", "m2", null);
  assert.equal(book.total(), 0);
});

test("the next room with unread messages is found either way round the list, never the current one", () => {
  const order = ["group", "dm:a-x", "dm:a-y", "dm:a-z"];
  const book = new UnreadBook();
  assert.equal(book.nextUnread(order, "group", 1), null);
  book.add("dm:a-y", 1);
  book.add("group", 2);
  const cases = [
    { current: "group", step: 1, next: "dm:a-y" },
    { current: "group", step: -1, next: "dm:a-y" },
    { current: "dm:a-y", step: 1, next: "group" },
    { current: "dm:a-z", step: 1, next: "group" },
    { current: "dm:a-z", step: -1, next: "dm:a-y" },
    { current: "dm:a-x", step: -1, next: "group" },
    { current: "elsewhere", step: 1, next: "group" },
  ];
  for (const { current, step, next } of cases) assert.equal(book.nextUnread(order, current, step), next, `${current} ${step}`);
  assert.equal(roomBeside(order, "dm:a-z", 1), "group");
  assert.equal(roomBeside(order, "group", -1), "dm:a-z");
  assert.equal(roomBeside([], "group", 1), null);
});

test("the older pages' cursor is learnt once, and given up for good once the pane let messages go", () => {
  let older = unknownOlder();
  assert.equal(olderState(older), "unknown");
  assert.equal(learnCursor(older, 4096), true);
  assert.equal(learnCursor(older, 9999), false, "a reconnect's first page does not move it");
  assert.deepEqual([olderState(older), canLoad(older)], ["more", true]);
  older.loading = true;
  assert.deepEqual([olderState(older), canLoad(older)], ["loading", false]);
  older = forgetOlder(older);
  assert.deepEqual([olderState(older), canLoad(older), learnCursor(older, 10)], ["unknown", false, false]);
  const atStart = unknownOlder();
  learnCursor(atStart, null);
  assert.deepEqual([olderState(atStart), canLoad(atStart)], ["start", false]);
});
