// @ts-check
// The page's keys: Ctrl/Cmd+K for the room switcher, Alt+Up/Down to the room above or below,
// Alt+Shift+Up/Down to the one with unread messages, Escape to close what is open, and the
// arrow keys from message to message in a room's pane.
import { ui } from "./dom.js";
import { state } from "./store.js";
import { roomOrder, switchRoom, closeDrawers } from "./rooms.js";
import { roomBeside } from "./unread.js";
import { openSwitcher } from "./switcher.js";
import { closeLightbox, lightboxOpen } from "./lightbox.js";
import { closeSearch, searchOpen } from "./search.js";
import { padOpen, setPadOpen } from "./pad.js";

/** @param {1 | -1} step @param {boolean} unreadOnly */
function moveRoom(step, unreadOnly) {
  const order = roomOrder();
  const next = unreadOnly ? state.unread.nextUnread(order, state.current, step) : roomBeside(order, state.current, step);
  if (next && next !== state.current) switchRoom(next);
}

/** @param {KeyboardEvent} event */
function onEscape(event) {
  if (event.defaultPrevented) return;  // the mentions' list took it
  if (lightboxOpen()) { closeLightbox(); return; }
  if (document.querySelector("dialog[open]")) return;  // a dialog closes itself
  if (searchOpen()) {
    ui.searchInput.value = "";
    closeSearch();
    return;
  }
  if (padOpen()) {
    setPadOpen(false);
    ui.padButton.focus();
    return;
  }
  closeDrawers();
}

// Up and Down move the focus among the messages of a pane that has it.
/** @param {KeyboardEvent} event */
function onPaneArrow(event) {
  const target = /** @type {HTMLElement} */ (event.target);
  const pane = target.closest(".pane");
  if (!pane || (target !== pane && !target.matches(".msg"))) return;
  const messages = /** @type {HTMLElement[]} */ ([...pane.querySelectorAll(":scope > .msg, .context > .msg")]);
  if (messages.length === 0) return;
  const at = messages.indexOf(target);
  const next = at < 0 ? messages[messages.length - 1] : messages[at + (event.key === "ArrowDown" ? 1 : -1)];
  if (!next) return;
  event.preventDefault();
  next.focus({ preventScroll: true });
  next.scrollIntoView({ block: "nearest" });
}

export function initKeyboard() {
  document.addEventListener("keydown", (event) => {
    const key = event.key;
    if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && lowerKey(key) === "k") {
      if (!state.user || document.querySelector("dialog[open]")) return;
      event.preventDefault();
      openSwitcher();
      return;
    }
    if (event.altKey && !event.ctrlKey && !event.metaKey && (key === "ArrowUp" || key === "ArrowDown")) {
      // The mentions' list or a dialog may have taken the key.
      if (event.defaultPrevented || !state.user || document.querySelector("dialog[open]")) return;
      event.preventDefault();
      moveRoom(key === "ArrowDown" ? 1 : -1, event.shiftKey);
      return;
    }
    if (key === "Escape") { onEscape(event); return; }
    if ((key === "ArrowUp" || key === "ArrowDown") && !event.altKey && !event.ctrlKey && !event.metaKey && !event.shiftKey) onPaneArrow(event);
  });
}

/** @param {string} key */
const lowerKey = (key) => (key.length === 1 ? key.toLowerCase() : key);
