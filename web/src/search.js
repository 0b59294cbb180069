// @ts-check
// Search: the chat log read backwards for a text, and the conversation around a result.
import { el, ui } from "./dom.js";
import { previousOf } from "./grouping.js";
import { messageOf, roomOf } from "./message_text.js";
import { dayLabel, parseStamp } from "./time.js";
import { matchRanges } from "./marks.js";
import { state, othersRoom } from "./store.js";
import { describeRoom, ensureRoom, closeDrawers } from "./rooms.js";
import { askerQuery, errorText, fetchHistory } from "./history.js";
import { dayDivider, messageNode } from "./messages.js";

/** @typedef {import("./message_text.js").Message & { cursor: number }} Result */
/**
 * @typedef {{ query: string, next: number | null | undefined, results: Result[], status: string,
 *   loading?: boolean, list?: HTMLElement, statusEl?: HTMLElement, moreEl?: HTMLElement, scrollTop?: number }} Search
 */

const SEARCH_PAGE = 50;
const CONTEXT_LINES = 25;

/** @type {Search | null} the search on screen */
let search = null;
/** @type {HTMLElement | null} */
let view = null;

function searchView() {
  if (!view) {
    view = el("section", "pane search-view");
    view.hidden = true;
    view.setAttribute("aria-label", "Search");
    ui.messages.append(view);
  }
  return view;
}

export function searchOpen() { return search !== null; }

export function closeSearch() {
  search = null;
  if (view) { view.hidden = true; view.replaceChildren(); }
}

/** @param {string} title @param {string} action @param {() => void} onAction */
function searchHead(title, action, onAction) {
  const head = el("div", "search-head");
  const close = el("button", "link-button", action);
  close.type = "button";
  close.addEventListener("click", onAction);
  head.append(el("span", "what", title), close);
  return head;
}

/** @param {string} query */
function startSearch(query) {
  query = query.trim();
  if (!query) { closeSearch(); return; }
  search = { query, next: undefined, results: [], status: "" };
  showResults();
  searchMore();
}

function showResults() {
  const shown = search;
  const pane = searchView();
  pane.hidden = false;
  shown.list = el("ul", "results");
  shown.statusEl = el("div", "search-status");
  shown.moreEl = el("div", "older");
  pane.replaceChildren(searchHead(`Messages with “${shown.query}”`, "Close", closeSearch), shown.list, shown.statusEl, shown.moreEl);
  for (const result of shown.results) shown.list.append(resultItem(result));
  renderSearchStatus();
  pane.scrollTop = shown.scrollTop || 0;
}

// The text with what the search found marked.
/** @param {string} text @param {string} query */
function markedText(text, query) {
  const fragment = document.createDocumentFragment();
  let at = 0;
  for (const { start, end } of matchRanges(text, query)) {
    if (start > at) fragment.append(text.slice(at, start));
    fragment.append(el("mark", "", text.slice(start, end)));
    at = end;
  }
  if (at < text.length) fragment.append(text.slice(at));
  return fragment;
}

// The same in a message as drawn: within each piece of its text (a match across a link's edge
// or a word in bold is left unmarked).
/** @param {Element} root @param {string} query */
function markIn(root, query) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  /** @type {Text[]} */
  const texts = [];
  while (walker.nextNode()) texts.push(/** @type {Text} */ (walker.currentNode));
  for (const text of texts) {
    if (matchRanges(text.data, query).length > 0) text.replaceWith(markedText(text.data, query));
  }
}

// Which room a result was said in, named as the sidebar names it ("in # group", "with Zarel"
// for the person's direct room, the words before the name drawn by the style).
/** @param {Result} result */
function whereSaid(result) {
  const room = describeRoom(roomOf(result));
  const where = el("span", "where", room.title);
  where.dataset.kind = room.kind;
  where.title = room.kind === "dm" ? `said in your direct messages with ${room.title}` : `said in ${room.title}`;
  return where;
}

/** @param {Result} result */
function resultItem(result) {
  const item = el("li");
  const button = el("button");
  button.type = "button";
  const parsed = parseStamp(result.timestamp);
  const meta = el("span", "meta");
  const who = el("span", "who");
  who.append(markedText(result.user, search ? search.query : ""));
  meta.append(who, whereSaid(result),
    el("time", "", parsed ? `${dayLabel(parsed)} ${parsed.clock}` : result.timestamp));
  const snippet = el("span", "snippet");
  snippet.append(markedText(result.text, search ? search.query : ""));
  button.append(meta, snippet);
  button.addEventListener("click", () => showContext(result));
  item.append(button);
  return item;
}

function renderSearchStatus() {
  if (!search || !search.moreEl) return;
  search.statusEl.textContent = search.status;
  search.moreEl.replaceChildren();
  if (search.loading) { search.moreEl.textContent = "Searching…"; return; }
  if (search.next === null) {
    search.moreEl.textContent = search.results.length ? "start of the conversation" : "No messages found.";
    return;
  }
  const more = el("button", "", "Search further back");
  more.type = "button";
  more.addEventListener("click", searchMore);
  search.moreEl.append(more);
}

async function searchMore() {
  const asked = search;
  if (!asked || asked.loading) return;
  asked.loading = true;
  renderSearchStatus();
  let query = `q=${encodeURIComponent(asked.query)}&limit=${SEARCH_PAGE}`;
  if (typeof asked.next === "number") query += `&before=${asked.next}`;
  query += askerQuery();
  try {
    const response = await fetch("/api/search?" + query, { cache: "no-store" });
    if (!response.ok) throw new Error(await errorText(response));
    const page = await response.json();
    if (search !== asked) return;
    const found = Array.isArray(page.messages)
      ? page.messages.filter((/** @type {any} */ m) => m && typeof m.cursor === "number" && !othersRoom(roomOf(messageOf(m))))
      : [];
    for (const each of found) {
      const result = { ...messageOf(each), cursor: each.cursor };
      asked.results.push(result);
      if (asked.list && asked.list.isConnected) asked.list.append(resultItem(result));
    }
    asked.next = typeof page.next === "number" ? page.next : null;
    asked.status = "";
  } catch (error) {
    if (search !== asked) return;
    asked.status = "Search failed: " + error.message;
  } finally {
    asked.loading = false;
  }
  renderSearchStatus();
}

// The lines before the result and the result with the lines after it, the result marked:
// the conversation of the result's room, as its pane shows it.
/** @param {Result} result */
async function showContext(result) {
  const asked = search;
  if (!asked) return;
  const pane = searchView();
  asked.scrollTop = pane.scrollTop;
  const context = el("div", "context");
  const where = roomOf(result);
  const room = ensureRoom(where);
  pane.replaceChildren(searchHead(`Around the message in ${room.title}`, "Back to results", showResults), context);
  try {
    const [before, after] = await Promise.all([
      fetchHistory(`before=${result.cursor}&limit=${CONTEXT_LINES}`),
      fetchHistory(`after=${result.cursor}&limit=${CONTEXT_LINES + 1}`),
    ]);
    if (search !== asked || !context.isConnected) return;
    /** @type {import("./grouping.js").Previous | null} */
    let last = null;
    let day = "";
    /** @type {HTMLElement | null} */
    let marked = null;
    const inRoom = (/** @type {import("./message_text.js").Message[]} */ messages) => messages.filter((message) => roomOf(message) === where);
    const earlier = inRoom(before.messages);
    earlier.concat(inRoom(after.messages)).forEach((message, index) => {
      const { node, parsed } = messageNode(room, message, last);
      if (parsed && parsed.day !== day) { day = parsed.day; context.append(dayDivider(parsed)); node.classList.remove("cont"); }
      if (index === earlier.length) {
        node.classList.add("marked");
        markIn(node.querySelector(".text"), asked.query);
        marked = node;
      }
      context.append(node);
      last = previousOf(message);
    });
    if (marked) marked.scrollIntoView({ block: "center" });
  } catch (error) {
    context.append(el("div", "search-status", "Could not load the conversation: " + error.message));
  }
}

export function initSearch() {
  ui.searchForm.addEventListener("submit", (event) => {
    event.preventDefault();
    startSearch(ui.searchInput.value);
    closeDrawers();
  });
  ui.searchInput.addEventListener("search", () => { if (!ui.searchInput.value) closeSearch(); });
  ui.searchInput.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    event.preventDefault();  // the search is what Escape closes here, nothing else
    ui.searchInput.value = "";
    closeSearch();
  });
}
