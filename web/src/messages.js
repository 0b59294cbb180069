// @ts-check
// Messages on screen: each one drawn in its room's pane, grouped under its sender, the day
// dividers, the images, the notes of the server, an agent's reply while it is being written,
// and the pill to the newest ones.
import { $, el, ui } from "./dom.js";
import { continues, previousOf } from "./grouping.js";
import { fillMessageText } from "./markdown.js";
import { roomOf, splitImage } from "./message_text.js";
import { avatarColor, initialOf } from "./names.js";
import { dayLabel, parseStamp } from "./time.js";
import { state, isAgent, othersRoom } from "./store.js";
import { ensureRoom, renderBadge, scrollToEnd } from "./rooms.js";
import { forgetOlderPages } from "./history.js";
import { openLightbox } from "./lightbox.js";
import {
  STOP_NOTICE, endThinkingOf, forgetAgentReplies, forgetAllAgentReplies, noteAgentReply, renderThinking,
} from "./activity.js";
import { notifyIfCalled } from "./notifications.js";
import { stopTyping } from "./typing.js";

/** @typedef {import("./store.js").Room} Room */
/** @typedef {import("./message_text.js").Message} Message */

const PANE_LIMIT = 1500;

export function hideJump() { const jump = $("jump"); if (jump) jump.remove(); }
// The pill to what is below the view: with the count of the unread messages there, the same
// count as the room's badge had, which it leads to first.
/** @param {Room} room */
export function showJump(room) {
  let jump = $("jump", HTMLButtonElement);
  if (!jump) {
    jump = el("button");
    jump.id = "jump";
    jump.type = "button";
    ui.messages.append(jump);
  }
  const count = state.unread.count(room.id);
  const words = count > 0 ? `${count} new message${count === 1 ? "" : "s"} ↓` : "New messages ↓";
  // Called on every scroll: the pill is written only when it changes.
  if (jump.textContent !== words) jump.textContent = words;
  jump.classList.toggle("counted", count > 0);
  jump.onclick = () => jumpToNew(room);
}

/** @param {Room} room */
function jumpToNew(room) {
  const divider = room.divider;
  const pane = room.pane;
  if (state.unread.count(room.id) > 0 && divider && divider.isConnected && divider.offsetTop > pane.scrollTop + 8) {
    pane.scrollTop = divider.offsetTop - 8;
    noteScrolled(room);
    return;
  }
  room.stick = true;
  scrollToEnd(room);
  noteScrolled(room);
}

// Where the person scrolled to: the end of the room reads what was unread there.
/** @param {Room} room */
export function noteScrolled(room) {
  const pane = room.pane;
  room.stick = pane.scrollHeight - pane.scrollTop - pane.clientHeight < 60;
  if (room.id !== state.current) return;
  if (room.stick) {
    if (state.unread.count(room.id) > 0) {
      state.unread.clear(room.id);
      renderBadge(room);
    }
    hideJump();
  } else if (state.unread.count(room.id) > 0) {
    showJump(room);
  }
}

// "New" above the first unread message; one a room.
/** @param {Room} room @param {HTMLElement} first */
function placeDivider(room, first) {
  if (room.divider) room.divider.remove();
  const divider = el("div", "new-divider", "New");
  divider.setAttribute("role", "separator");
  divider.setAttribute("aria-label", "New messages");
  first.before(divider);
  // Below the divider the sender is named again, as after a day's divider.
  first.classList.remove("cont");
  room.divider = divider;
}
/** @param {Room} room */
export function removeDivider(room) {
  if (room.divider) room.divider.remove();
  room.divider = null;
}

// While a page of history is drawn, a room at its end is scrolled there once, after the
// last message: scrolling after each one would lay the pane out again a hundred times.
let batching = false;
/** @type {Set<Room>} */
const scrollAfterBatch = new Set();
/** @param {() => void} draw */
export function drawBatch(draw) {
  batching = true;
  try {
    draw();
  } finally {
    batching = false;
    for (const room of scrollAfterBatch) if (room.id === state.current) scrollToEnd(room);
    scrollAfterBatch.clear();
  }
}

/** @param {Room} room */
const keepAtEnd = (room) => () => { if (room.stick && room.id === state.current) scrollToEnd(room); };

/** @param {Room} room @param {HTMLElement} node @param {import("./time.js").Stamp | null} parsed */
function appendToPane(room, node, parsed) {
  if (parsed && parsed.day !== room.lastDay) {
    room.lastDay = parsed.day;
    room.pane.append(dayDivider(parsed));
  }
  const stick = room.stick || room.pane.hidden;
  room.pane.append(node);
  room.count++;
  if (room.count > PANE_LIMIT) {
    const oldest = /** @type {HTMLElement} */ (room.pane.querySelector(".msg, .note"));
    if (oldest) {
      const next = oldest.nextElementSibling;
      state.unread.forget(room.id, oldest, next instanceof HTMLElement && next.matches(".msg, .note") ? next : null);
      oldest.remove();
      room.count--;
    }
    // What was let go at the top cannot be read back by cursor: older pages, which fill
    // every room, would leave a gap there, so the group stops offering them.
    forgetOlderPages();
  }
  if (room.id !== state.current) return;
  if (stick && batching) scrollAfterBatch.add(room);
  else if (stick) scrollToEnd(room);
  else showJump(room);
}

/** @param {import("./time.js").Stamp} parsed */
export function dayDivider(parsed) {
  const divider = el("div", "day", dayLabel(parsed));
  divider.dataset.day = parsed.day;
  return divider;
}

/** @param {Room} room @param {Message} message */
function drawMessage(room, message) {
  // A streamed reply stands where the log puts it, which is where it arrives, as after a
  // reload: its partial text gives up its place, whatever came below it since.
  const writing = takeWriting(room.id, message.user);
  if (writing && writing.node.isConnected) {
    writing.node.remove();
    room.count--;
  }
  if (writing) renderThinking();
  const { node, parsed } = messageNode(room, message, room.last);
  room.last = previousOf(message);
  appendToPane(room, node, parsed);
  return node;
}

// ---- replies being written: an agent's partial text, one growing bubble per agent and room.
// It is no message: never counted, notified, remembered or compared with the history.
/** @type {Map<string, { node: HTMLElement, room: Room }>} room id + NUL + agent name */
const writingReplies = new Map();
/** @param {string} roomId @param {string} user */
const writingKey = (roomId, user) => roomId + "\u0000" + user;
/** @param {string} roomId @param {string} user */
export const isWriting = (roomId, user) => writingReplies.has(writingKey(roomId, user));
/** @param {string} roomId @param {string} user */
function takeWriting(roomId, user) {
  const key = writingKey(roomId, user);
  const writing = writingReplies.get(key);
  writingReplies.delete(key);
  return writing;
}
/** @param {Message} message */
export function showWriting(message) {
  const room = ensureRoom(roomOf(message));
  const key = writingKey(room.id, message.user);
  const writing = writingReplies.get(key);
  if (writing && writing.node.isConnected) {
    const body = writing.node.querySelector(".text");
    const stick = room.stick || room.pane.hidden;
    body.replaceChildren();
    body.classList.remove("md");
    fillMessageText(/** @type {HTMLElement} */ (body), message.text, keepAtEnd(room));
    if (room.id === state.current && stick) scrollToEnd(room);
    return;
  }
  const { node, parsed } = messageNode(room, message, room.last);
  node.classList.add("writing");
  node.setAttribute("aria-busy", "true");
  writingReplies.set(key, { node, room });
  appendToPane(room, node, parsed);
  // The reply shows now: the line saying the agent is thinking has done its work.
  renderThinking();
}
// Gone without a reply: the agent was stopped, stayed silent, or the connection went. Only
// in `roomId` when given.
/** @param {string} [user] @param {string} [roomId] */
export function dropWriting(user, roomId) {
  let dropped = false;
  for (const [key, writing] of [...writingReplies]) {
    if (user !== undefined && !key.endsWith("\u0000" + user)) continue;
    if (roomId && writing.room.id !== roomId) continue;
    writingReplies.delete(key);
    dropped = true;
    if (writing.node.isConnected) {
      writing.node.remove();
      writing.room.count--;
    }
  }
  if (dropped) renderThinking();
}

/** @param {import("./time.js").Stamp | null} parsed @param {string} stamp */
function timeElement(parsed, stamp) {
  const time = el("time", "", parsed ? parsed.clock : stamp);
  time.title = stamp;
  return time;
}

/**
 * The message's article; `last` is the message drawn just above it, if any.
 * @param {Room} room @param {Message} message @param {import("./grouping.js").Previous | null} last
 */
export function messageNode(room, message, last) {
  const parsed = parseStamp(message.timestamp);
  const agent = isAgent(message.user);
  const own = message.user === state.user && !agent;
  const { caption, image } = splitImage(message);
  const node = el("article", "msg" + (own ? " own" : "") + (agent ? " agent" : ""));
  node.dataset.user = message.user;
  node.dataset.stamp = message.timestamp;
  // Reached by the arrow keys in its pane (see keyboard.js), not one Tab stop each.
  node.tabIndex = -1;
  if (continues(last, message)) node.classList.add("cont");
  const avatar = el("div", "avatar", initialOf(message.user));
  avatar.style.background = avatarColor(message.user);
  avatar.setAttribute("aria-hidden", "true");
  const bubble = el("div", "bubble");
  const head = el("header", "head");
  head.append(el("span", "who", message.user));
  if (agent) head.append(el("span", "tag", "agent"));
  head.append(timeElement(parsed, message.timestamp));
  const body = el("div", "text");
  fillMessageText(body, caption, keepAtEnd(room));
  bubble.append(head, body);
  if (image) bubble.append(drawImage(image, message.user, room));
  // The time of a message that runs on under another's header, shown while pointed at; first,
  // so that the message's text stays the end of its text.
  const side = timeElement(parsed, message.timestamp);
  side.className = "side-time";
  node.append(side, avatar, bubble);
  return { node, parsed };
}

/** @param {string} url @param {string} user @param {Room} room */
function drawImage(url, user, room) {
  const link = el("a", "image");
  link.href = url;
  link.target = "_blank";
  link.rel = "noopener noreferrer";
  const img = el("img");
  img.alt = "image from " + user;
  img.decoding = "async";
  img.addEventListener("load", keepAtEnd(room));
  img.addEventListener("error", () => { link.replaceWith(el("div", "note", "[image not available]")); });
  img.src = url;
  link.append(img);
  link.addEventListener("click", (event) => {
    if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
    event.preventDefault();
    openLightbox(url);
  });
  return link;
}

/** @param {Room} room @param {Message} message @param {Node[]} parts */
export function drawNote(room, message, parts) {
  const { node, parsed } = noteNode(message, parts);
  room.last = null;
  appendToPane(room, node, parsed);
  return node;
}

/** @param {Message} message @param {Node[]} parts */
export function noteNode(message, parts) {
  const parsed = parseStamp(message.timestamp);
  const node = el("div", "note");
  node.dataset.kind = message.kind || message.user;
  node.append(timeElement(parsed, message.timestamp), document.createTextNode(" "));
  for (const part of parts) node.append(part);
  return { node, parsed };
}

/**
 * One message in the log's order, from the socket (`live`) or from a page of history fetched
 * on connecting. `road` counts the messages of its source so far (see SeenMessages). Only a
 * live one may notify or count as agents at work; `unread` says whether it may be unread.
 * @param {Message} message @param {Map<string, number>} road
 * @param {{ live: boolean, unread: boolean }} how
 */
export function takeMessage(message, road, { live, unread }) {
  if (!state.seen.take(message, road)) return;

  const stopNotice = message.user === "system" && STOP_NOTICE.test(message.text);
  // An older server's stop names no room and concerns every room: told where the person is looking.
  let roomId = roomOf(message);
  if (stopNotice && !message.room) roomId = state.current;
  if (othersRoom(roomId)) return;
  const room = ensureRoom(roomId);
  endThinkingOf(message.user, [message.room, roomId, ""]);
  stopTyping(roomId, message.user);
  // What the person sends is what they want to see, wherever they had scrolled to.
  if (live && message.user === state.user && room.id === state.current) room.stick = true;
  const node = message.user === "system"
    ? drawNote(room, message, [document.createTextNode(message.text)])
    : drawMessage(room, message);
  if (stopNotice && message.room) forgetAgentReplies(roomId);
  else if (stopNotice) forgetAllAgentReplies();
  if (live) {
    if (isAgent(message.user)) noteAgentReply(roomId);
    notifyIfCalled(message, room);
  }
  // Unread: what arrives in a room not on screen, or below the view of the one on screen.
  const seen = room.id === state.current && room.stick;
  if (unread && !seen && message.user !== state.user) {
    if (state.unread.add(room.id, node) === 1) placeDivider(room, node);
    renderBadge(room);
    if (room.id === state.current && !room.stick) showJump(room);
  }
}
