// @ts-check
// Mentions: the "@name" being typed, the agents it may complete to, and whether a message
// calls for the person.
import { escapeRegExp } from "./message_text.js";
import { lower, parseDmRoom } from "./names.js";

/** @typedef {import("./names.js").Agent} Agent */

/**
 * The "@word" that ends at the caret, if any.
 * @param {string} value @param {number} caret @param {number} [selectionEnd]
 * @returns {{ start: number, end: number, query: string } | null}
 */
export function mentionQuery(value, caret, selectionEnd = caret) {
  if (caret !== selectionEnd) return null;
  const match = /(^|\s)@([\p{L}\p{N}_-]*)$/u.exec(value.slice(0, caret));
  return match ? { start: caret - match[2].length - 1, end: caret, query: match[2] } : null;
}

/** @param {Agent[]} agents @param {string} query */
export function mentionCandidates(agents, query) {
  return agents.filter((agent) => lower(agent.name).startsWith(lower(query)) || agent.id.startsWith(lower(query)));
}

// The name as a whole word in any script: a letter or digit on either side makes it part of
// another word ("alice" is not named in "malice" or "alice2").
/** @param {string} user */
export function mentionMatcher(user) {
  const pattern = new RegExp(`(?<![\\p{L}\\p{N}])${escapeRegExp(user)}(?![\\p{L}\\p{N}])`, "iu");
  return (/** @type {string} */ text) => pattern.test(text);
}

/**
 * Whether a message is one the person would want to be told of: a direct message to them, or
 * one that names them; never their own or the server's.
 * @param {{ user: string, room: string, text: string }} message
 * @param {string} user
 * @param {(text: string) => boolean} namesUser
 */
export function callsFor(message, user, namesUser) {
  if (message.user === user || message.user === "system") return false;
  const dm = parseDmRoom(message.room);
  return Boolean(dm && dm.user === user) || namesUser(message.text);
}
