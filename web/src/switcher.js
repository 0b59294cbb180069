// @ts-check
// The room switcher (Ctrl+K or Cmd+K): a room found by typing part of its name, Enter to go.
import { el, ui, narrowScreen } from "./dom.js";
import { lower } from "./names.js";
import { state } from "./store.js";
import { roomOrder, switchRoom, closeDrawers } from "./rooms.js";

let choice = 0;
/** @type {string[]} */
let shown = [];

// The rooms whose name holds what was typed, those it starts first, each kept in the sidebar's order.
/** @param {string} typed */
function matching(typed) {
  const query = lower(typed.trim().replace(/^#\s*/, ""));
  const rooms = roomOrder().map((id) => state.rooms.get(id)).filter(Boolean);
  if (!query) return rooms;
  const names = (/** @type {import("./store.js").Room} */ room) => [lower(room.label), lower(room.title)];
  const starts = rooms.filter((room) => names(room).some((name) => name.startsWith(query)));
  const holds = rooms.filter((room) => !starts.includes(room) && names(room).some((name) => name.includes(query)));
  return [...starts, ...holds];
}

function render() {
  const rooms = matching(ui.switcherInput.value);
  shown = rooms.map((room) => room.id);
  choice = Math.min(choice, Math.max(0, shown.length - 1));
  ui.switcherList.replaceChildren();
  if (rooms.length === 0) {
    ui.switcherList.append(el("li", "empty", "No room of that name"));
    ui.switcherInput.removeAttribute("aria-activedescendant");
    return;
  }
  rooms.forEach((room, index) => {
    const item = el("li");
    item.id = "switch-" + index;
    item.setAttribute("role", "option");
    item.setAttribute("aria-selected", String(index === choice));
    item.dataset.room = room.id;
    const glyph = /** @type {HTMLElement} */ (room.glyph.cloneNode(true));
    item.append(glyph, el("span", "label", room.label));
    const unread = state.unread.count(room.id);
    if (unread > 0 && room.id !== state.current) item.append(el("span", "unread", unread > 99 ? "99+" : String(unread)));
    item.addEventListener("mousedown", (event) => { event.preventDefault(); go(room.id); });
    ui.switcherList.append(item);
  });
  ui.switcherInput.setAttribute("aria-activedescendant", "switch-" + choice);
  ui.switcherList.children[choice]?.scrollIntoView({ block: "nearest" });
}

/** @param {string} id */
function go(id) {
  ui.switcher.close();
  switchRoom(id);
  closeDrawers();
  if (!narrowScreen()) ui.text.focus({ preventScroll: true });
}

export function switcherOpen() { return ui.switcher.open; }

export function openSwitcher() {
  if (ui.switcher.open) return;
  ui.switcherInput.value = "";
  choice = 0;
  render();
  ui.switcher.showModal();
  ui.switcherInput.focus();
}

export function initSwitcher() {
  ui.switcherInput.addEventListener("input", () => { choice = 0; render(); });
  ui.switcherInput.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      if (shown.length === 0) return;
      choice = (choice + (event.key === "ArrowDown" ? 1 : shown.length - 1)) % shown.length;
      render();
    } else if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      if (shown.length > 0) go(shown[choice]);
    }
  });
  // A click on the backdrop closes it, as Escape does; the backdrop's clicks are the dialog's
  // own, told apart from its padding by where they fall.
  ui.switcher.addEventListener("click", (event) => {
    if (event.target !== ui.switcher) return;
    const box = ui.switcher.getBoundingClientRect();
    const inside = event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
    if (!inside) ui.switcher.close();
  });
}
