// @ts-check
// The connection: the join's history, then the socket and its frames, and coming back after
// it drops.
import { el, ui } from "./dom.js";
import { messageOf, roomOf } from "./message_text.js";
import { nameProblem } from "./names.js";
import { state, othersRoom } from "./store.js";
import { ensureRoom, loadAgents } from "./rooms.js";
import { HISTORY_PAGE, fetchHistory, fillGroupPane, learnOlderCursor } from "./history.js";
import { drawBatch, drawNote, dropWriting, showWriting, takeMessage } from "./messages.js";
import { endAllThinking, isThinking, noteAgentReply, setThinking } from "./activity.js";
import { refreshPad, schedulePadRefresh } from "./pad.js";
import { askName, keyRequired } from "./access.js";
import { forgetPresence, takePresence } from "./presence.js";
import { forgetTyping, takeTyping } from "./typing.js";
import { clearConnectionError } from "./composer.js";

/** @type {(WebSocket & { opened?: boolean }) | null} */
let socket = null;
let retryDelay = 500;
let retryTimer = 0;
let retryAt = 0;
let connecting = false;  // between connect() and the socket, while the history is fetched
let everConnected = false;
/** @type {Map<string, number>} what this connection has replayed so far */
let replayed = new Map();

export function connected() { return socket !== null && socket.readyState === WebSocket.OPEN; }

/** @param {object} frame */
export function sendFrame(frame) {
  if (!connected()) return false;
  socket.send(JSON.stringify(frame));
  return true;
}

/** @param {"online" | "offline" | "connecting"} mode @param {string} words */
export function setConnection(mode, words) {
  ui.connection.dataset.state = mode;
  ui.connection.querySelector(".words").textContent = words;
  ui.connection.title = words;
  ui.send.disabled = mode !== "online";
}

// The socket's frames: the join's history first, then every broadcast. The page drew the
// history from /api/history before it connected, so the replay's messages are on screen
// already and skipped; what is new is live.
/** @param {string} data */
function receive(data) {
  let frame;
  try { frame = JSON.parse(data); } catch { return; }
  if (!frame || typeof frame !== "object" || Array.isArray(frame)) return;
  const message = messageOf(frame);
  if (message.room && othersRoom(message.room)) {
    // Its agent's answer there ends a thinking that named no room.
    if (!message.kind && isThinking("", message.user)) setThinking("", message.user, false);
    return;
  }
  if (message.kind === "thinking") { setThinking(message.room, message.user, true); return; }
  if (message.kind === "thinking-done") {
    setThinking(message.room, message.user, false);
    dropWriting(message.user, message.room);
    return;
  }
  if (message.kind === "partial") {
    showWriting(message);
    noteAgentReply(roomOf(message));
    return;
  }
  if (message.kind === "presence") { takePresence(message); return; }
  if (message.kind === "typing") { takeTyping(message); return; }
  if (message.kind === "status") {
    schedulePadRefresh();
    drawNote(ensureRoom(roomOf(message)), message, [el("span", "who", message.user), document.createTextNode(" · " + message.text)]);
    return;
  }
  if (message.kind) return;  // a kind this page does not know yet
  takeMessage(message, replayed, { live: true, unread: true });
}

// Before the socket, the history: drawn from /api/history, where it is no live traffic (no
// notification, no agents at work), so that the socket's replay of the same is only skipped.
// Its page's cursor is also where older pages begin.
export async function connect() {
  clearTimeout(retryTimer);
  retryTimer = 0;
  if (socket || connecting) return;
  connecting = true;
  try {
    await loadAgents();
    // A name the server would refuse is not tried again and again: the person is told why.
    const problem = state.people ? "" : nameProblem(state.user, state.agents);
    if (problem) {
      setConnection("offline", "Name refused");
      askName(state.user, false, problem);
      return;
    }
    setConnection("connecting", "Connecting…");
    let past;
    try {
      past = await fetchHistory("limit=" + HISTORY_PAGE);
    } catch (error) {
      if (error.status === 401) { askForKey(); return; }
      scheduleReconnect();
      return;
    }
    const road = state.seen.road();
    drawBatch(() => {
      for (const message of past.messages) takeMessage(message, road, { live: false, unread: everConnected });
    });
    learnOlderCursor(past.next);
    openSocket();
    fillGroupPane();
  } finally {
    connecting = false;
  }
}

export function askForKey() {
  setConnection("offline", state.people ? "Login needed" : "Access key needed");
  askName(state.user, true);
}

function openSocket() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  /** @type {WebSocket & { opened?: boolean }} */
  let opened;
  try {
    opened = new WebSocket(`${scheme}//${location.host}/ws?user=${encodeURIComponent(state.user)}`);
  } catch {
    scheduleReconnect();
    return;
  }
  const mine = opened;
  socket = mine;
  mine.addEventListener("open", () => {
    if (socket !== mine) return;
    mine.opened = true;
    retryDelay = 500;
    replayed = new Map();
    everConnected = true;
    setConnection("online", "Connected as " + state.user);
    // The draft stays in the box; what said it could not go is no longer so.
    clearConnectionError();
    refreshPad();
  });
  mine.addEventListener("message", (event) => {
    if (socket === mine && typeof event.data === "string") receive(event.data);
  });
  mine.addEventListener("close", async () => {
    if (socket !== mine) return;
    socket = null;
    endAllThinking();
    dropWriting();
    forgetPresence();
    forgetTyping();
    // A socket refused before it opened may be a door without the key: a session that
    // expired, or a key that changed. The page asks for it then instead of retrying for ever.
    if (!mine.opened && await keyRequired()) {
      askForKey();
      return;
    }
    scheduleReconnect();
  });
}

function scheduleReconnect() {
  const delay = Math.round(retryDelay * (0.8 + Math.random() * 0.4));
  retryDelay = Math.min(retryDelay * 2, 15000);
  retryAt = Date.now() + delay;
  clearTimeout(retryTimer);
  retryTimer = window.setTimeout(connect, delay);
  showCountdown();
}
function showCountdown() {
  if (socket || !retryTimer) return;
  const seconds = Math.max(0, Math.ceil((retryAt - Date.now()) / 1000));
  setConnection("offline", seconds > 0 ? `Offline · retrying in ${seconds} s` : "Offline · retrying…");
  setTimeout(showCountdown, 1000);
}
export function reconnectNow() { if (!socket) { retryDelay = 500; connect(); } }

export function initConnection() {
  window.addEventListener("online", reconnectNow);
  document.addEventListener("visibilitychange", () => { if (!document.hidden) reconnectNow(); });
  ui.connection.addEventListener("click", reconnectNow);
}
