// @ts-check
// The chat page: each concern's handlers in place, then the person joins.
import { ui } from "./dom.js";
import { GROUP } from "./message_text.js";
import { state, setUser } from "./store.js";
import { ROOMS_KEY, NAME_KEY, storage } from "./storage.js";
import { ensureOwnRooms, initRooms, loadAgents, switchRoom, closeDrawers } from "./rooms.js";
import { initSearch } from "./search.js";
import { initActivity } from "./activity.js";
import { initNotifications } from "./notifications.js";
import { connect, initConnection } from "./connection.js";
import { initComposer } from "./composer.js";
import { initAttachments } from "./attachments.js";
import { closeLightbox, initLightbox, lightboxOpen } from "./lightbox.js";
import { initPad, renderPad } from "./pad.js";
import { askName, becomePeoplePage, fetchMe, initAccess, keyRequired, showLogout } from "./access.js";

// Pages before the history carried rooms kept the texts of direct messages there; they are let go.
storage.remove(ROOMS_KEY);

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
document.addEventListener("keydown", (event) => {
  if (event.key !== "Escape") return;
  if (lightboxOpen()) closeLightbox();
  else closeDrawers();
});
initPad();
initRooms();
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

