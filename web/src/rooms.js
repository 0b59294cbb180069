// @ts-check
// The rooms: their panes and their entries in the sidebar, which one is on screen, what is
// unread in the others.
import { $, el, ui, narrowScreen } from "./dom.js";
import { GROUP } from "./message_text.js";
import { avatarColor, dmRoomOf, initialOf, lower, parseDmRoom } from "./names.js";
import { state, addRoom, setAgents, setCurrent, agentWithId, isAgent } from "./store.js";
import { hideJump, noteScrolled, removeDivider, showJump } from "./messages.js";
import { OLDER_MARGIN_PX, loadOlder, fillGroupPane } from "./history.js";
import { closeSearch } from "./search.js";
import { renderThinking } from "./activity.js";
import { setPadOpen } from "./pad.js";
import { renderTyping } from "./typing.js";

/** @typedef {import("./store.js").Room} Room */

const BASE_TITLE = document.title || "palaverly";

/** @param {string} id @returns {Pick<Room, "kind" | "label" | "title" | "sub" | "agent">} */
export function describeRoom(id) {
  if (id === GROUP) return { kind: "group", label: "group", title: "# group", sub: "everyone in the room", agent: null };
  const dm = parseDmRoom(id);
  const agent = dm ? agentWithId(dm.agentId) : null;
  if (dm && agent && lower(dm.user) === lower(state.user)) {
    return { kind: "dm", label: agent.name, title: agent.name, sub: `direct messages · agent on ${agent.host}`, agent };
  }
  return { kind: "other", label: id, title: id, sub: "room", agent: null };
}

/** @param {string} id @returns {Room} */
export function ensureRoom(id) {
  const known = state.rooms.get(id);
  if (known) return known;
  const pane = el("section", "pane");
  pane.dataset.room = id;
  pane.setAttribute("role", "log");
  // A Tab stop of its own, so that the keys scroll it and move among its messages.
  pane.tabIndex = 0;
  pane.hidden = id !== state.current;
  pane.append(el("div", "spacer"), el("p", "hint"));
  /** @type {Room} */
  const room = /** @type {Room} */ ({ id, stick: true, last: null, lastDay: "", count: 0, pane });
  pane.addEventListener("scroll", () => {
    // A hidden pane's scroll is the browser's, not the person's.
    if (pane.hidden) return;
    noteScrolled(room);
    if (id === GROUP && pane.scrollTop < OLDER_MARGIN_PX) loadOlder();
  }, { passive: true });
  ui.messages.append(pane);

  room.item = el("li");
  room.button = el("button", "room");
  room.button.type = "button";
  room.button.dataset.room = id;
  room.glyph = el("span", "glyph");
  room.labelEl = el("span", "label");
  room.busyEl = el("span", "busy");
  room.busyEl.hidden = true;
  room.busyEl.title = "working…";
  room.busyEl.append(el("span", "visually-hidden", "working…"));
  room.badge = el("span", "unread");
  room.badge.hidden = true;
  room.button.append(room.glyph, room.labelEl, room.busyEl, room.badge);
  room.button.addEventListener("click", () => { switchRoom(id); closeDrawers(); });
  room.item.append(room.button);
  addRoom(room);
  describeRoomRecord(room);
  placeRoomItem(room);
  return room;
}

/** @param {Room} room */
function describeRoomRecord(room) {
  const described = describeRoom(room.id);
  Object.assign(room, described);
  room.labelEl.textContent = described.label;
  room.pane.setAttribute("aria-label", `Messages in ${described.title}`);
  if (described.kind === "group") {
    room.glyph.className = "glyph hash";
    room.glyph.textContent = "#";
    room.glyph.style.background = "";
  } else {
    const name = described.agent ? described.agent.name : described.label;
    room.glyph.className = "glyph";
    room.glyph.textContent = initialOf(name);
    room.glyph.style.background = avatarColor(name);
  }
  room.pane.querySelector(".hint").textContent =
    described.kind === "group"
      ? `No messages yet. Say hello — mention ${state.agents.map((a) => "@" + a.name).join(", ") || "an agent"} to ask an agent.`
      : described.kind === "dm"
        ? `Messages here go to ${described.agent.name} directly; other people do not see them${state.people ? "" : " (unless they join under your name)"}.`
        : "Nothing here yet.";
}

// Group first, then this user's rooms with the agents in the agents' order, then the rest.
/** @param {Room} room */
function roomRank(room) {
  if (room.kind === "group") return [0, 0];
  if (room.kind === "dm") return [1, state.agents.indexOf(room.agent)];
  return [2, 0];
}
/** @param {Room} room */
function placeRoomItem(room) {
  const [rank, order] = roomRank(room);
  for (const other of ui.roomList.children) {
    const otherRoom = state.rooms.get(/** @type {HTMLElement} */ (other.firstChild).dataset.room);
    if (!otherRoom || otherRoom === room) continue;
    const [otherRank, otherOrder] = roomRank(otherRoom);
    if (otherRank > rank || (otherRank === rank && otherOrder > order)) {
      ui.roomList.insertBefore(room.item, other);
      return;
    }
  }
  ui.roomList.append(room.item);
}

// The rooms in the sidebar's order.
export function roomOrder() {
  return [...ui.roomList.querySelectorAll(".room")].map((button) => /** @type {HTMLElement} */ (button).dataset.room);
}

// A hidden pane keeps no scroll position: the room keeps it, where the person had scrolled
// away from the end.
/** @param {Room} room */
function leaveRoom(room) {
  room.savedScroll = room.stick ? null : room.pane.scrollTop;
  // Read: the next time something is new here, the divider goes above that.
  if (state.unread.count(room.id) === 0) removeDivider(room);
  room.pane.hidden = true;
  room.button.removeAttribute("aria-current");
}

// Back in a room: at the first unread message, below the "New" divider, when the person had
// left it at its end; else where they had scrolled to, with the pill to the unread ones.
/** @param {Room} room */
function placeView(room) {
  const pane = room.pane;
  const unread = state.unread.count(room.id);
  if (room.savedScroll !== null && room.savedScroll !== undefined && !room.stick) {
    pane.scrollTop = room.savedScroll;
  } else if (unread > 0 && room.divider && room.divider.isConnected) {
    pane.scrollTop = room.divider.offsetTop - 8;
  } else {
    scrollToEnd(room);
  }
  room.savedScroll = null;
  hideJump();
  noteScrolled(room);
  if (!room.stick && unread > 0) showJump(room);
}

/** @param {string} id */
export function switchRoom(id) {
  const room = ensureRoom(id);
  const previous = state.rooms.get(state.current);
  if (previous && previous !== room) leaveRoom(previous);
  setCurrent(id);
  closeSearch();
  room.pane.hidden = false;
  room.button.setAttribute("aria-current", "true");
  renderBadge(room);
  ui.roomTitle.textContent = room.title;
  ui.roomSub.textContent = room.sub;
  ui.text.placeholder = room.kind === "dm" ? `Message ${room.agent.name}` : room.kind === "group" ? "Message the group" : `Message ${room.title}`;
  placeView(room);
  renderTyping();
  // Who is thinking, and whether Stop has anything to stop, is told for this room.
  renderThinking();
  if (id === GROUP) fillGroupPane();
  if (!narrowScreen()) ui.text.focus({ preventScroll: true });
}

/** @param {Room} room */
export function scrollToEnd(room) { room.pane.scrollTop = room.pane.scrollHeight; }

// The room on screen shows its unread count on the pill instead.
/** @param {Room} room */
export function renderBadge(room) {
  const count = room.id === state.current ? 0 : state.unread.count(room.id);
  room.badge.hidden = count === 0;
  room.badge.textContent = count > 99 ? "99+" : String(count);
  renderTitle();
}
// While the tab is hidden and something called for the person, the title counts that; else
// what is unread in the other rooms.
export function renderTitle() {
  const count = state.notified || state.unread.total() - state.unread.count(state.current);
  document.title = count > 0 ? `(${count}) ${BASE_TITLE}` : BASE_TITLE;
}

export async function loadAgents() {
  if (state.agentsLoaded) return;
  try {
    const response = await fetch("/api/agents", { cache: "no-store" });
    if (!response.ok) return;
    const list = await response.json();
    if (!Array.isArray(list)) return;
    setAgents(list
      .filter((a) => a && typeof a.id === "string" && typeof a.name === "string" && a.id && a.name)
      .map((a) => ({ id: lower(a.id), name: a.name, host: typeof a.host === "string" ? a.host : "" })));
  } catch {
    return;  // tried again on the next connect
  }
  ensureOwnRooms();
  for (const room of state.rooms.values()) {
    describeRoomRecord(room);
    placeRoomItem(room);
  }
  const current = state.rooms.get(state.current);
  if (current) { ui.roomTitle.textContent = current.title; ui.roomSub.textContent = current.sub; }
  refreshPaneStyles();
}

// The person's rooms with the agents, once both are known: the agents may be loaded before the
// name is given, since a name must not be theirs.
export function ensureOwnRooms() {
  if (state.user) for (const agent of state.agents) ensureRoom(dmRoomOf(state.user, agent));
}

// Messages drawn before the agents were known are marked now.
function refreshPaneStyles() {
  for (const node of ui.messages.querySelectorAll(".msg")) {
    const agent = isAgent(/** @type {HTMLElement} */ (node).dataset.user || "");
    node.classList.toggle("agent", agent);
    const head = node.querySelector(".head");
    if (agent && head && !head.querySelector(".tag")) head.querySelector(".who").after(el("span", "tag", "agent"));
  }
}

// ---- drawers on a narrow screen
export function closeDrawers() {
  ui.app.classList.remove("rooms-open");
  if (narrowScreen()) setPadOpen(false);
}

export function initRooms() {
  $("menu-button").addEventListener("click", () => ui.app.classList.toggle("rooms-open"));
  $("scrim").addEventListener("click", closeDrawers);
}
