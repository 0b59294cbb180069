// @ts-check
// Agents at work, each turn in its room, and Stop for those in the room on screen. A frame that
// names no room (an older server) counts in every room, as the page showed it before rooms
// were sent.
import { el, ui } from "./dom.js";
import { state } from "./store.js";
import { showComposeError } from "./composer.js";
import { isWriting } from "./messages.js";
import { agentsWorkingIn, isWorkingIn } from "./presence.js";

// Agents relaying to each other in the group show no indicator: a reply this recent counts as
// agents still at work.
const AGENT_ACTIVITY_MS = 8000;
// Replies of the stopped turns that were already on their way when the stop answered.
const STOP_GRACE_MS = 1500;
const THINKING_EXPIRY_MS = 5 * 60 * 1000;
// The server's notice that someone stopped the agents: every page's control goes away with it.
export const STOP_NOTICE = /^(?:.+ stopped the agents\.|The agents were stopped\.)$/;

/** @type {Map<string, { room: string, agent: string, timer: number }>} room id ("" when the frame named none) + NUL + agent name */
const thinking = new Map();
/** @type {Map<string, number>} room id -> performance.now() until which a recent agent reply counts as activity */
const agentsActiveUntil = new Map();
let activityTimer = 0;
let stopQuietUntil = 0;  // agent replies before this belong to a stop just answered
let stopping = false;

/** @param {string} roomId @param {string} name */
const thinkingKey = (roomId, name) => roomId + "\u0000" + name;

/** @param {string} roomId @param {string} name */
export const isThinking = (roomId, name) => thinking.has(thinkingKey(roomId, name));

/** @param {string} roomId @param {string} name @param {boolean} busy */
export function setThinking(roomId, name, busy) {
  const key = thinkingKey(roomId, name);
  const entry = thinking.get(key);
  if (entry) clearTimeout(entry.timer);
  if (busy) thinking.set(key, { room: roomId, agent: name, timer: window.setTimeout(() => setThinking(roomId, name, false), THINKING_EXPIRY_MS) });
  else thinking.delete(key);
  renderThinking();
}

// A message of the agent's ends its thinking in the rooms it may have named.
/** @param {string} name @param {string[]} rooms */
export function endThinkingOf(name, rooms) {
  for (const where of new Set(rooms)) if (isThinking(where, name)) setThinking(where, name, false);
}

export function endAllThinking() {
  for (const entry of [...thinking.values()]) setThinking(entry.room, entry.agent, false);
}

/** @param {{ room: string }} entry @param {string} roomId */
const thinksIn = (entry, roomId) => entry.room === "" || entry.room === roomId;

// Who is thinking in the room on screen: told by a turn's "thinking", or by the agent at work
// there, until the reply's text shows.
export function renderThinking() {
  const busy = [...thinking.values()].filter((entry) => thinksIn(entry, state.current)).map((entry) => entry.agent);
  const names = [...new Set([...busy, ...agentsWorkingIn(state.current)])].filter((name) => !isWriting(state.current, name));
  ui.thinking.replaceChildren();
  if (names.length > 0) {
    const dots = el("span", "dots");
    dots.append(el("i"), el("i"), el("i"));
    const who = names.length === 1 ? names[0] : names.slice(0, -1).join(", ") + " and " + names[names.length - 1];
    ui.thinking.append(dots, el("span", "", `${who} ${names.length === 1 ? "is" : "are"} thinking…`));
  }
  for (const room of state.rooms.values()) {
    const busy = room.kind === "dm" && room.agent &&
      ([...thinking.values()].some((entry) => entry.agent === room.agent.name && thinksIn(entry, room.id)) ||
        isWorkingIn(room.id, room.agent.name));
    room.busyEl.hidden = !busy;
  }
  renderStop();
}

function agentsAtWork() {
  if ([...thinking.values()].some((entry) => thinksIn(entry, state.current))) return true;
  if (agentsWorkingIn(state.current).length > 0) return true;
  return performance.now() < (agentsActiveUntil.get(state.current) || 0);
}
function renderStop() {
  ui.stopAgents.hidden = !agentsAtWork() && !stopping;
  ui.stopAgents.disabled = stopping;
  ui.stopAgents.querySelector(".words").textContent = stopping ? "Stopping…" : "Stop agents";
}
/** @param {string} roomId */
export function noteAgentReply(roomId) {
  const now = performance.now();
  if (now < stopQuietUntil) return;
  agentsActiveUntil.set(roomId, now + AGENT_ACTIVITY_MS);
  clearTimeout(activityTimer);
  activityTimer = window.setTimeout(renderStop, AGENT_ACTIVITY_MS + 50);
  renderStop();
}
/** @param {string} roomId */
export function forgetAgentReplies(roomId) {
  agentsActiveUntil.delete(roomId);
  renderStop();
}
export function forgetAllAgentReplies() {
  agentsActiveUntil.clear();
  renderStop();
}

async function stopAgents() {
  if (stopping) return;
  const room = state.current;
  stopping = true;
  renderStop();
  let error = "";
  try {
    const response = await fetch("/api/stop", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ by: state.user, room }),
    });
    if (!response.ok) error = (await response.text()).trim() || `stop failed (HTTP ${response.status})`;
  } catch {
    error = "the server could not be reached";
  }
  stopping = false;
  if (error) {
    showComposeError("Stop agents: " + error);
    renderStop();
    return;
  }
  showComposeError("");
  // The stopped turns have ended their indicators; their last replies may still be arriving.
  stopQuietUntil = performance.now() + STOP_GRACE_MS;
  forgetAgentReplies(room);
}

export function initActivity() {
  ui.stopAgents.addEventListener("click", stopAgents);
}
