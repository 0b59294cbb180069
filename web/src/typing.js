// @ts-check
// "Alice is typing…": the page tells the server while the person types in a room (at most
// once every few seconds), and shows who else does in the room on screen until they stop.
import { ui } from "./dom.js";
import { GROUP } from "./message_text.js";
import { lower } from "./names.js";
import { state } from "./store.js";
import { sendFrame } from "./connection.js";

export const TYPING_EVERY_MS = 3000;
export const TYPING_SHOWN_MS = 5000;

let lastSent = { room: "", at: -Infinity };
/** @type {Map<string, { user: string, room: string, timer: number }>} room id + NUL + name */
const typing = new Map();

/** @param {string} room @param {string} user */
const typingKey = (room, user) => room + "\u0000" + lower(user);

// A keystroke in the message box: told once for every few seconds of typing in one room.
export function noteOwnTyping() {
  if (!ui.text.value.trim()) return;
  const now = performance.now();
  const room = state.current;
  if (room === lastSent.room && now - lastSent.at < TYPING_EVERY_MS) return;
  if (sendFrame({ kind: "typing", room })) lastSent = { room, at: now };
}

/** @param {import("./message_text.js").Message} message */
export function takeTyping(message) {
  if (!message.user || lower(message.user) === lower(state.user)) return;
  const room = message.room || GROUP;
  const key = typingKey(room, message.user);
  const entry = typing.get(key);
  if (entry) clearTimeout(entry.timer);
  typing.set(key, { user: message.user, room, timer: window.setTimeout(() => stopTyping(room, message.user), TYPING_SHOWN_MS) });
  renderTyping();
}

// Their message is in: they stopped typing it.
/** @param {string} room @param {string} user */
export function stopTyping(room, user) {
  const key = typingKey(room, user);
  const entry = typing.get(key);
  if (!entry) return;
  clearTimeout(entry.timer);
  typing.delete(key);
  renderTyping();
}

export function forgetTyping() {
  for (const entry of typing.values()) clearTimeout(entry.timer);
  typing.clear();
  renderTyping();
}

/** @param {string[]} names */
export function typingLine(names) {
  if (names.length === 0) return "";
  if (names.length === 1) return `${names[0]} is typing…`;
  if (names.length <= 3) return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]} are typing…`;
  return "Several people are typing…";
}

export function renderTyping() {
  const names = [...typing.values()].filter((entry) => entry.room === state.current).map((entry) => entry.user);
  ui.typing.textContent = typingLine(names);
}
