// @ts-check
// The history: pages of the chat log read by cursor from /api/history, the join's first page
// and the older ones the group's pane asks for as it scrolls back.
import { el } from "./dom.js";
import { continues, previousOf } from "./grouping.js";
import { GROUP, messageOf, roomOf } from "./message_text.js";
import { canLoad, forgetOlder, learnCursor, olderState, unknownOlder } from "./older_cursor.js";
import { state, othersRoom } from "./store.js";
import { ensureRoom } from "./rooms.js";
import { dayDivider, messageNode, noteNode } from "./messages.js";

/** @typedef {import("./message_text.js").Message} Message */
/** @typedef {import("./store.js").Room} Room */

export const HISTORY_PAGE = 100;
// Closer to the top than this, the next older page is fetched.
export const OLDER_MARGIN_PX = 400;

let older = unknownOlder();

// The server's errors are one line of plain text.
/** @param {Response} response */
export async function errorText(response) {
  let text = "";
  try { text = (await response.text()).trim(); } catch { /* the body went away */ }
  return text.slice(0, 200) || `the server answered ${response.status}`;
}

// Without personal keys the server leaves out the direct rooms of everyone but the `user`
// asking; with them, the session's person asks.
export function askerQuery() { return "&user=" + encodeURIComponent(state.user); }

/** @param {string} query @returns {Promise<{ messages: Message[], next: number | null }>} */
export async function fetchHistory(query) {
  const response = await fetch("/api/history?" + query + askerQuery(), { cache: "no-store" });
  if (!response.ok) {
    const error = /** @type {Error & { status?: number }} */ (new Error(await errorText(response)));
    error.status = response.status;
    throw error;
  }
  const page = await response.json();
  if (!page || !Array.isArray(page.messages)) throw new Error("bad answer");
  return { messages: page.messages.map(messageOf), next: typeof page.next === "number" ? page.next : null };
}

function olderMarker() {
  const room = ensureRoom(GROUP);
  if (!room.olderEl) {
    room.olderEl = el("div", "older");
    room.pane.querySelector(".hint").after(room.olderEl);
  }
  return room.olderEl;
}

function renderOlder() {
  const marker = olderMarker();
  const pane = state.rooms.get(GROUP).pane;
  // The marker sits above everything: what the person reads must not move when it changes.
  const fromBottom = pane.scrollHeight - pane.scrollTop;
  const shown = olderState(older);
  if (shown === "unknown") {
    marker.replaceChildren();
  } else if (shown === "start") {
    marker.textContent = "start of the conversation";
  } else if (shown === "loading") {
    marker.textContent = "Loading earlier messages…";
  } else {
    const button = el("button", "", "Earlier messages");
    button.type = "button";
    button.addEventListener("click", () => loadOlder());
    marker.replaceChildren(button);
  }
  pane.scrollTop = pane.scrollHeight - fromBottom;
}

// Where older pages begin: the cursor of the join's first page.
/** @param {number | null} next */
export function learnOlderCursor(next) {
  if (learnCursor(older, next)) renderOlder();
}

export function forgetOlderPages() {
  const kept = older;
  older = forgetOlder(older);
  if (older !== kept) renderOlder();
}

export async function loadOlder() {
  const asked = older;
  if (!canLoad(asked)) return;
  asked.loading = true;
  renderOlder();
  try {
    const page = await fetchHistory(`before=${asked.cursor}&limit=${HISTORY_PAGE}`);
    asked.cursor = page.next;
    if (asked === older) prependOlder(page.messages);
  } catch {
    // A cursor the log no longer has (it was rotated): nothing older can be read.
    asked.cursor = null;
  } finally {
    asked.loading = false;
  }
  renderOlder();
  fillGroupPane();
}

// A pane that does not reach past its top cannot be scrolled: it asks for more at once.
export function fillGroupPane() {
  const room = state.rooms.get(GROUP);
  if (!room || room.pane.hidden || typeof older.cursor !== "number") return;
  if (room.pane.scrollTop < OLDER_MARGIN_PX) loadOlder();
}

// Older messages go above everything in their room, oldest first, and the view stays where it was.
/** @param {Message[]} messages */
function prependOlder(messages) {
  /** @type {Map<string, Message[]>} */
  const byRoom = new Map();
  for (const message of messages) {
    const roomId = roomOf(message);
    if (othersRoom(roomId)) continue;
    if (!byRoom.has(roomId)) byRoom.set(roomId, []);
    byRoom.get(roomId).push(message);
  }
  for (const [roomId, list] of byRoom) prependToPane(ensureRoom(roomId), list);
}

/** @param {Room} room @param {Message[]} messages */
function prependToPane(room, messages) {
  const pane = room.pane;
  const fromBottom = pane.scrollHeight - pane.scrollTop;
  const fragment = document.createDocumentFragment();
  let day = "";
  /** @type {import("./grouping.js").Previous | null} */
  let last = null;
  for (const message of messages) {
    const { node, parsed } = message.user === "system"
      ? noteNode(message, [document.createTextNode(message.text)])
      : messageNode(room, message, last);
    if (parsed && parsed.day !== day) {
      day = parsed.day;
      fragment.append(dayDivider(parsed));
      node.classList.remove("cont");
    }
    fragment.append(node);
    last = message.user !== "system" ? previousOf(message) : null;
  }
  const top = room.olderEl || pane.querySelector(".hint");
  const anchor = top.nextSibling;
  // The day the older messages end in is announced once, above them.
  if (anchor instanceof HTMLElement && anchor.classList.contains("day") && anchor.dataset.day === day) anchor.remove();
  // Where the two pages meet, the message below runs on under the sender's header above, as
  // it would have had both come in one page.
  const below = top.nextSibling;
  if (below instanceof HTMLElement && below.matches(".msg") && continues(last, { user: below.dataset.user, timestamp: below.dataset.stamp })) {
    below.classList.add("cont");
  }
  pane.insertBefore(fragment, below);
  room.count += messages.length;
  if (!room.lastDay && day) room.lastDay = day;
  pane.scrollTop = pane.scrollHeight - fromBottom;
}
