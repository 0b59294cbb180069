// @ts-check
// The message box: sending, its error line, and completing an agent's name after "@".
import { el, ui } from "./dom.js";
import { mentionCandidates, mentionQuery } from "./mentions.js";
import { avatarColor, initialOf } from "./names.js";
import { state } from "./store.js";
import { connected, sendFrame } from "./connection.js";
import { attachmentsToSend, clearSent, sendWaiting, uploadsRunning, waitForUploads } from "./attachments.js";
import { noteOwnTyping } from "./typing.js";
import { joinNeeded, showJoinNeeded } from "./access.js";

const NOT_CONNECTED = "Not connected — your message is kept until the connection is back.";

/** @param {string} text */
export function showComposeError(text) { ui.composeError.textContent = text; }

export function clearConnectionError() {
  if (ui.composeError.textContent === NOT_CONNECTED) showComposeError("");
}

export function send() {
  const text = ui.text.value;
  const pending = attachmentsToSend();
  if (!text.trim() && pending.length === 0) return;
  // Without a name (or a key) the page never connects: that is what is missing, not the line.
  if (joinNeeded()) {
    showJoinNeeded();
    return;
  }
  if (!connected()) {
    showComposeError(NOT_CONNECTED);
    return;
  }
  if (uploadsRunning()) {
    waitForUploads();
    showComposeError("");
    ui.send.textContent = "Sending…";
    return;
  }
  const room = state.current;
  const frames = pending.length === 0 ? [{ text, room }] : pending.map((a, i) => ({ text: i === 0 ? text : "", room, image_url: a.url }));
  for (const frame of frames) sendFrame(frame);
  ui.text.value = "";
  clearSent(pending);
  ui.send.textContent = "Send";
  showComposeError("");
  autoGrow();
  closeMentions();
}

export function autoGrow() {
  ui.text.style.height = "auto";
  ui.text.style.height = Math.min(ui.text.scrollHeight, 176) + "px";
}

// ---- mentions
let mentionChoice = 0;
function typedMention() { return mentionQuery(ui.text.value, ui.text.selectionStart, ui.text.selectionEnd); }
function updateMentions() {
  const found = typedMention();
  const candidates = found ? mentionCandidates(state.agents, found.query) : [];
  if (candidates.length === 0) { closeMentions(); return; }
  mentionChoice = Math.min(mentionChoice, candidates.length - 1);
  ui.mentions.replaceChildren();
  candidates.forEach((agent, index) => {
    const item = el("li");
    item.setAttribute("role", "option");
    item.setAttribute("aria-selected", String(index === mentionChoice));
    item.dataset.name = agent.name;
    const glyph = el("span", "avatar", initialOf(agent.name));
    glyph.style.cssText = `width:22px;height:22px;font-size:.7rem;border-radius:6px;background:${avatarColor(agent.name)}`;
    item.append(glyph, el("span", "", agent.name), el("span", "host", agent.host));
    item.addEventListener("mousedown", (event) => { event.preventDefault(); insertMention(agent.name); });
    ui.mentions.append(item);
  });
  ui.mentions.hidden = false;
}
function closeMentions() { ui.mentions.hidden = true; mentionChoice = 0; }
/** @param {string} name */
function insertMention(name) {
  const found = typedMention();
  if (!found) return;
  const value = ui.text.value;
  const inserted = "@" + name + " ";
  ui.text.value = value.slice(0, found.start) + inserted + value.slice(found.end).replace(/^ /, "");
  const caret = found.start + inserted.length;
  ui.text.setSelectionRange(caret, caret);
  closeMentions();
  autoGrow();
  ui.text.focus();
}
/** @param {KeyboardEvent} event */
function mentionKey(event) {
  const items = /** @type {HTMLElement[]} */ ([...ui.mentions.children]);
  if (event.altKey || event.ctrlKey || event.metaKey) return false;  // the page's keys, not the list's
  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    mentionChoice = (mentionChoice + (event.key === "ArrowDown" ? 1 : items.length - 1)) % items.length;
    items.forEach((item, index) => item.setAttribute("aria-selected", String(index === mentionChoice)));
    return true;
  }
  if ((event.key === "Enter" && !event.shiftKey) || event.key === "Tab") {
    event.preventDefault();
    insertMention(items[mentionChoice].dataset.name);
    return true;
  }
  if (event.key === "Escape") { event.preventDefault(); closeMentions(); return true; }
  return false;
}

export function initComposer() {
  ui.composer.addEventListener("submit", (event) => { event.preventDefault(); send(); });
  ui.text.addEventListener("keydown", (event) => {
    if (!ui.mentions.hidden && mentionKey(event)) return;
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing && event.keyCode !== 229) {
      event.preventDefault();
      send();
    }
  });
  ui.text.addEventListener("input", () => {
    autoGrow();
    updateMentions();
    noteOwnTyping();
    if (ui.composeError.textContent && !sendWaiting()) showComposeError("");
  });
  ui.text.addEventListener("blur", () => setTimeout(closeMentions, 150));
  ui.text.addEventListener("click", updateMentions);
}
