// @ts-check
// Who is here: the people with a page open, and the agents, each at work while a turn of it
// runs in a room this page may see. The server tells both as "presence" frames: a person
// "online" or "offline", an agent "working" or "idle" in a room; a page that joins gets the
// whole picture right after its history.
import { el, ui } from "./dom.js";
import { GROUP } from "./message_text.js";
import { lower } from "./names.js";
import { state } from "./store.js";
import { describeRoom } from "./rooms.js";
import { renderThinking } from "./activity.js";

/** @type {Map<string, string>} lower-case name -> the name as the server wrote it */
const online = new Map();
/** @type {Map<string, { agent: string, room: string }>} room id + NUL + agent name */
const working = new Map();
let told = false;

/** @param {string} room @param {string} agent */
const workKey = (room, agent) => room + "\u0000" + agent;

/** @param {string} roomId @param {string} agent */
export const isWorkingIn = (roomId, agent) => working.has(workKey(roomId, agent));

/** @param {string} roomId @returns {string[]} the agents at work there */
export function agentsWorkingIn(roomId) {
  return [...working.values()].filter((entry) => entry.room === roomId).map((entry) => entry.agent);
}

/** @param {import("./message_text.js").Message} message */
export function takePresence(message) {
  const room = message.room || GROUP;
  switch (message.text) {
    case "online": online.set(lower(message.user), message.user); break;
    case "offline": online.delete(lower(message.user)); break;
    case "working": working.set(workKey(room, message.user), { agent: message.user, room }); break;
    case "idle": working.delete(workKey(room, message.user)); break;
    default: return;  // a state this page does not know yet
  }
  told = true;
  renderPresence();
  renderThinking();
}

// What the last connection told no longer holds; the next join tells it afresh.
export function forgetPresence() {
  online.clear();
  working.clear();
  renderPresence();
  renderThinking();
}

export function renderPresence() {
  const section = document.getElementById("presence");
  section.hidden = !told;
  if (!told) return;
  ui.peopleList.replaceChildren();
  const me = lower(state.user);
  const people = [...online.entries()].sort(([a], [b]) => (a === me ? -1 : b === me ? 1 : a.localeCompare(b)));
  for (const [key, name] of people) {
    const item = el("li", "person");
    item.dataset.name = name;
    item.append(el("span", "dot"), el("span", "name", name));
    if (key === me) item.append(el("span", "status", "you"));
    item.title = `${name} is here`;
    ui.peopleList.append(item);
  }
  for (const agent of state.agents) {
    const rooms = [...working.values()].filter((entry) => lower(entry.agent) === lower(agent.name)).map((entry) => {
      const where = describeRoom(entry.room);
      return where.kind === "dm" ? "your direct messages" : where.title;
    });
    const item = el("li", "agent" + (rooms.length ? " working" : ""));
    item.dataset.name = agent.name;
    item.append(el("span", "dot"), el("span", "name", agent.name), el("span", "status", rooms.length ? "at work" : "agent"));
    item.title = rooms.length ? `${agent.name} is at work in ${rooms.join(", ")}` : `${agent.name}, agent on ${agent.host}`;
    ui.peopleList.append(item);
  }
}
