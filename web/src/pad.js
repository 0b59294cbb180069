// @ts-check
// The pad: notes shared by everyone, agents included, beside the chat.
import { $, el, ui } from "./dom.js";
import { field } from "./message_text.js";
import { state } from "./store.js";
import { renderText } from "./markdown.js";

/** @typedef {{ key: string, value: string, author: string, updated_at: string }} PadEntry */

/** @type {PadEntry[]} */
let entries = [];
let refreshTimer = 0;

// A status frame says the pad changed; a burst of them is read once.
export function schedulePadRefresh() {
  clearTimeout(refreshTimer);
  refreshTimer = window.setTimeout(refreshPad, 120);
}

export async function refreshPad() {
  try {
    const response = await fetch("/api/pad", { cache: "no-store" });
    if (!response.ok) return;
    const list = await response.json();
    if (!Array.isArray(list)) return;
    entries = list
      .filter((e) => e && typeof e.key === "string")
      .map((e) => ({ key: e.key, value: field(e, "value"), author: field(e, "author"), updated_at: field(e, "updated_at") }))
      .sort((a, b) => a.key.localeCompare(b.key));
    renderPad();
  } catch { /* kept as it was; the next status or open refreshes */ }
}

export function renderPad() {
  ui.padCount.textContent = entries.length ? String(entries.length) : "";
  ui.padList.replaceChildren();
  if (entries.length === 0) {
    ui.padList.append(el("li", "pad-empty", "The pad is empty. Notes set here are shared with everyone, agents included."));
    return;
  }
  for (const entry of entries) {
    const item = el("li", "pad-entry");
    item.dataset.key = entry.key;
    const row = el("div", "row");
    const key = el("button", "pad-key", entry.key);
    key.type = "button";
    key.title = "Edit";
    key.addEventListener("click", () => { ui.padKey.value = entry.key; ui.padValue.value = entry.value; ui.padValue.focus(); });
    const remove = el("button", "pad-delete", "Delete");
    remove.type = "button";
    remove.setAttribute("aria-label", "Delete " + entry.key);
    let confirmTimer = 0;
    remove.addEventListener("click", () => {
      if (!remove.classList.contains("confirm")) {
        remove.classList.add("confirm");
        remove.textContent = "Delete?";
        confirmTimer = window.setTimeout(() => { remove.classList.remove("confirm"); remove.textContent = "Delete"; }, 4000);
        return;
      }
      clearTimeout(confirmTimer);
      deletePadEntry(entry.key);
    });
    row.append(key, remove);
    const value = el("div", "pad-value");
    value.append(renderText(entry.value));
    const meta = el("div", "pad-meta", [entry.author, entry.updated_at].filter(Boolean).join(" · "));
    item.append(row, value, meta);
    ui.padList.append(item);
  }
}

/** @param {string} url @param {RequestInit} options */
async function padRequest(url, options) {
  ui.padError.textContent = "";
  try {
    const response = await fetch(url, options);
    if (!response.ok) {
      ui.padError.textContent = (await response.text()).trim() || `failed (HTTP ${response.status})`;
      return false;
    }
    return true;
  } catch {
    ui.padError.textContent = "the server could not be reached";
    return false;
  } finally {
    refreshPad();
  }
}

/** @param {string} key */
function deletePadEntry(key) { padRequest("/api/pad?key=" + encodeURIComponent(key), { method: "DELETE" }); }

export function padOpen() { return !ui.pad.hidden; }

/** @param {boolean} open */
export function setPadOpen(open) {
  ui.pad.hidden = !open;
  ui.app.classList.toggle("pad-open", open);
  ui.padButton.setAttribute("aria-expanded", String(open));
  if (open) { refreshPad(); ui.app.classList.remove("rooms-open"); }
}

export function initPad() {
  ui.padForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const key = ui.padKey.value.trim();
    if (!key) { ui.padError.textContent = "key required"; return; }
    const saved = await padRequest("/api/pad", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ key, value: ui.padValue.value, author: state.user }),
    });
    if (saved) { ui.padKey.value = ""; ui.padValue.value = ""; ui.padKey.focus(); }
  });
  ui.padButton.addEventListener("click", () => setPadOpen(ui.pad.hidden));
  $("pad-close").addEventListener("click", () => setPadOpen(false));
}
