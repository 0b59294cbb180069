// @ts-check
// Desktop notifications of direct messages and mentions while the tab is hidden, and the
// title's count of them.
import { ui } from "./dom.js";
import { callsFor } from "./mentions.js";
import { splitImage } from "./message_text.js";
import { state, setNotified } from "./store.js";
import { renderTitle, switchRoom, closeDrawers } from "./rooms.js";
import { plainText } from "./markdown.js";

const NOTIFY_BODY_CHARS = 180;
const notificationsSupported = typeof window.Notification === "function";

/** @param {import("./message_text.js").Message} message @param {import("./store.js").Room} room */
export function notifyIfCalled(message, room) {
  if (document.visibilityState !== "hidden" || !callsFor(message, state.user, state.namesUser)) return;
  setNotified(state.notified + 1);
  renderTitle();
  if (!notificationsSupported || Notification.permission !== "granted") return;
  const { caption, image } = splitImage(message);
  // A notification shows text as it stands: the Markdown's words, not its marks.
  let body = plainText(caption).trim() || (image ? "[image]" : "");
  if (body.length > NOTIFY_BODY_CHARS) body = body.slice(0, NOTIFY_BODY_CHARS - 1) + "…";
  const title = room.kind === "dm" ? message.user : `${message.user} in ${room.title}`;
  let notification;
  try {
    notification = new Notification(title, { body, tag: room.id, ...{ renotify: true } });
  } catch {
    return;  // a browser that shows them only from a service worker; the title still counts
  }
  notification.addEventListener("click", () => {
    window.focus();
    switchRoom(room.id);
    closeDrawers();
    notification.close();
  });
}

function renderNotifyButton() {
  if (!notificationsSupported) return;
  const permission = Notification.permission;
  const words = {
    granted: ["Notifications on", "Direct messages and mentions of you are shown while this tab is hidden"],
    denied: ["Notifications blocked", window.isSecureContext
      ? "Notifications are blocked for this site in the browser's settings"
      : "Browsers allow notifications only from a page served over HTTPS (or from this machine)"],
  }[permission] || ["Turn on notifications", "Be notified of direct messages and mentions of you while this tab is hidden"];
  ui.notifyButton.hidden = false;
  ui.notifyButton.dataset.state = permission;
  ui.notifyButton.setAttribute("aria-label", words[0]);
  ui.notifyButton.title = words[1];
}

export function initNotifications() {
  ui.notifyButton.addEventListener("click", async () => {
    if (Notification.permission === "default") {
      try { await Notification.requestPermission(); } catch { /* the state below says what came of it */ }
    }
    renderNotifyButton();
  });
  renderNotifyButton();
  // The person may change it in the browser's settings while the page is open.
  if (notificationsSupported && navigator.permissions) {
    navigator.permissions.query({ name: "notifications" })
      .then((status) => status.addEventListener("change", renderNotifyButton))
      .catch(() => {});
  }
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "visible" || state.notified === 0) return;
    setNotified(0);
    renderTitle();
  });
}
