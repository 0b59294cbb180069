// @ts-check
// People's and agents' names and the rooms named after them: rules the server applies, told
// by the page before it asks.

/** @typedef {{ id: string, name: string, host: string }} Agent */

/** @param {string} text */
export const lower = (text) => text.toLocaleLowerCase();

/** @param {Agent[]} agents @param {string} name */
export const agentByName = (agents, name) => agents.find((agent) => lower(agent.name) === lower(name));
/** @param {Agent[]} agents @param {string} id */
export const agentById = (agents, id) => agents.find((agent) => agent.id === lower(id));

// The server's rule for a name, told before it refuses the connection (a refused WebSocket
// says nothing of why): the chat log keeps the name on one line between brackets, and the
// agents' names and "system" are the server's own.
export const LONGEST_NAME_BYTES = 100;
const utf8 = new TextEncoder();
/** @param {string} name @param {Agent[]} agents */
export function nameProblem(name, agents) {
  const bytes = utf8.encode(name).length;
  if (bytes > LONGEST_NAME_BYTES) return `A name is at most ${LONGEST_NAME_BYTES} bytes; this one has ${bytes}.`;
  if (/[\u0000-\u001f\u007f]/.test(name)) return "A name cannot hold line breaks, tabs or other control characters.";
  if (name.includes("] ")) return "A name cannot hold \"] \" (a closing bracket followed by a blank).";
  if (lower(name) === "system") return "\"system\" is the server's own name; choose another.";
  const agent = agentByName(agents, name);
  if (agent) return `"${agent.name}" is an agent's name; choose another.`;
  return "";
}

/** @param {string} name */
export function hueOf(name) {
  let hash = 0;
  for (const ch of name) hash = (hash * 31 + ch.codePointAt(0)) >>> 0;
  return hash % 360;
}
/** @param {string} name */
export function avatarColor(name) { return `hsl(${hueOf(name)} 42% 50%)`; }
/** @param {string} name */
export function initialOf(name) { return (Array.from(name.trim())[0] || "?").toLocaleUpperCase(); }

/** @param {string} user @param {Agent} agent */
export const dmRoomOf = (user, agent) => "dm:" + user + "-" + agent.id;

// "dm:" + user + "-" + agent key; the key never holds a dash, a user name may.
/** @param {string} room @returns {{ user: string, agentId: string } | null} */
export function parseDmRoom(room) {
  if (!room.startsWith("dm:")) return null;
  const dash = room.lastIndexOf("-");
  if (dash <= 3) return null;
  return { user: room.slice(3, dash), agentId: room.slice(dash + 1) };
}

// The people of a direct room, as the server finds them: the name after "dm:" cut at its
// dashes, the agents' parts left out, each run of parts between them one person (a name may
// hold a dash); with no agent's part, each way of cutting it in two.
/** @param {string} id @param {Agent[]} agents */
export function directRoomPeople(id, agents) {
  const parts = lower(id.slice(3)).split("-");
  const agentPart = (/** @type {string} */ part) => agents.some((agent) => agent.id === part);
  const people = [];
  let start = 0;
  for (let i = 0; i <= parts.length; i++) {
    if (i < parts.length && !agentPart(parts[i])) continue;
    if (i > start) people.push(parts.slice(start, i).join("-"));
    start = i + 1;
  }
  if (parts.some(agentPart) || parts.length === 1) return people;
  const cuts = [];
  for (let cut = 1; cut < parts.length; cut++) cuts.push(parts.slice(0, cut).join("-"), parts.slice(cut).join("-"));
  return cuts;
}

// Another person's direct room is theirs alone: the server sends none of it, and a frame of
// one that still arrives (an older server) is not shown.
/** @param {string} id @param {string} user @param {Agent[]} agents */
export function othersDirectRoom(id, user, agents) {
  return id.startsWith("dm:") && !directRoomPeople(id, agents).includes(lower(user));
}
