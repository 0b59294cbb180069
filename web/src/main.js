// @ts-check
// The chat page: each concern's handlers in place, then the person joins.
import { ui } from "./dom.js";
import { GROUP } from "./message_text.js";
import { state, setUser } from "./store.js";
import { ROOMS_KEY, NAME_KEY, storage } from "./storage.js";
import { ensureOwnRooms, initRooms, loadAgents, switchRoom } from "./rooms.js";
import { initSearch } from "./search.js";
import { initActivity } from "./activity.js";
import { initNotifications } from "./notifications.js";
import { connect, initConnection } from "./connection.js";
import { initComposer } from "./composer.js";
import { initAttachments } from "./attachments.js";
import { initLightbox } from "./lightbox.js";
import { initSwitcher } from "./switcher.js";
import { initKeyboard } from "./keyboard.js";
import { noteScrolled } from "./messages.js";
import { initPad, renderPad } from "./pad.js";
import { askName, becomePeoplePage, fetchMe, initAccess, keyRequired, showLogout } from "./access.js";

// Pages before the history carried rooms kept the texts of direct messages there; they are let go.
storage.remove(ROOMS_KEY);

// The icon, from a blob the policy admits: a data: address is no image source it allows, and
// a page without one has the browser ask for /favicon.ico, which is this page again.
function setIcon() {
  // The brand's "p" drawn as strokes: text in an icon would have the browser look for a font.
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><rect width="32" height="32" rx="9" fill="#3d6fa6"/>' +
    '<g fill="none" stroke="#fff" stroke-width="3.4" stroke-linecap="round"><path d="M11.5 11v14"/><circle cx="17" cy="15.5" r="5"/></g></svg>';
  const link = document.createElement("link");
  link.rel = "icon";
  link.type = "image/svg+xml";
  link.href = URL.createObjectURL(new Blob([svg], { type: "image/svg+xml" }));
  document.head.append(link);
}
setIcon();

/** @param {string} name */
async function start(name) {
  setUser(name);
  ui.meName.textContent = name;
  ui.meName.title = name;
  switchRoom(GROUP);
  ensureOwnRooms();
  renderPad();
  // The rooms list needs the agents; the chat does not wait long for them.
  await Promise.race([loadAgents(), new Promise((resolve) => setTimeout(resolve, 2000))]);
  connect();
}

initSearch();
initActivity();
initNotifications();
initConnection();
initComposer();
initAttachments();
initLightbox();
initSwitcher();
initKeyboard();
initPad();
initRooms();
// Back to the tab: what arrived at the end of the room on screen is read now.
document.addEventListener("visibilitychange", () => {
  const room = state.rooms.get(state.current);
  if (document.visibilityState === "visible" && room) noteScrolled(room);
});
initAccess(start);

(async () => {
  const me = await fetchMe();
  if (me && me.people) {
    becomePeoplePage();
    if (me.name) {
      showLogout();
      start(me.name);
    } else {
      askName("", true);
    }
    return;
  }
  const saved = (storage.get(NAME_KEY) || "").trim();
  const [needed, locked] = await Promise.all([keyRequired(), keyRequired(true)]);
  // In a room with a key, those who are in may leave their session.
  document.getElementById("logout").hidden = !locked || needed;
  if (saved && !needed) start(saved);
  else askName(saved, needed);
})();

