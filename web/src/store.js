// @ts-check
// What the whole page shares: who the person is, the agents, the rooms and which one is on
// screen, what is unread. Each concern keeps the rest of its state to itself; these change
// only through the functions here, so that one place says what a change means.
import { GROUP } from "./message_text.js";
import { lower, agentByName, agentById, othersDirectRoom } from "./names.js";
import { SeenMessages } from "./seen.js";
import { UnreadBook } from "./unread.js";
import { mentionMatcher } from "./mentions.js";

/** @typedef {import("./names.js").Agent} Agent */

/**
 * A room and its parts on the page.
 * @typedef {{
 *   id: string, kind: "group" | "dm" | "other", label: string, title: string, sub: string, agent: Agent | null,
 *   stick: boolean, last: import("./grouping.js").Previous | null, lastDay: string, count: number,
 *   pane: HTMLElement, item: HTMLLIElement, button: HTMLButtonElement, glyph: HTMLElement,
 *   labelEl: HTMLElement, busyEl: HTMLElement, badge: HTMLElement, olderEl?: HTMLElement,
 *   divider?: HTMLElement | null, savedScroll?: number | null,
 * }} Room
 */

export const state = {
  user: "",
  /** the server knows each person by their own key: the name is the session's */
  people: false,
  /** @type {Agent[]} from /api/agents */
  agents: [],
  agentsLoaded: false,
  /** @type {Map<string, Room>} */
  rooms: new Map(),
  current: GROUP,
  /** messages since the tab was last visible that called for the person */
  notified: 0,
  seen: new SeenMessages(),
  /** @type {UnreadBook<HTMLElement>} the first unread message's node */
  unread: new UnreadBook(),
  /** @type {(text: string) => boolean} */
  namesUser: () => false,
};

/** @param {string} name */
export function setUser(name) {
  state.user = name;
  state.namesUser = mentionMatcher(name);
}
export function becomePeople() { state.people = true; }
/** @param {Agent[]} agents */
export function setAgents(agents) {
  state.agents = agents;
  state.agentsLoaded = true;
}
/** @param {string} id */
export function setCurrent(id) { state.current = id; }
/** @param {Room} room */
export function addRoom(room) { state.rooms.set(room.id, room); }
/** @param {number} count */
export function setNotified(count) { state.notified = count; }

/** @param {string} name */
export const isAgent = (name) => Boolean(agentByName(state.agents, name));
/** @param {string} name */
export const agentNamed = (name) => agentByName(state.agents, name);
/** @param {string} id */
export const agentWithId = (id) => agentById(state.agents, id);
/** @param {string} id */
export const othersRoom = (id) => othersDirectRoom(id, state.user, state.agents);
/** @param {string} name */
export const isMe = (name) => lower(name) === lower(state.user);
