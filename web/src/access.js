// @ts-check
// Joining. A room is open (the name is the person's choice, kept in this browser), or behind
// one access key (asked for beside the name), or of people, each with a name and a key of
// their own, where the page's name is the session's. The page keeps only the session cookie a
// login sets, never a key.
import { $, el, ui } from "./dom.js";
import { nameProblem } from "./names.js";
import { state, becomePeople } from "./store.js";
import { NAME_KEY, storage } from "./storage.js";
import { loadAgents } from "./rooms.js";
import { errorText } from "./history.js";
import { reconnectNow, setConnection } from "./connection.js";
import { showComposeError } from "./composer.js";

let nameRefused = false;
/** @type {(name: string) => void} */
let startAs = () => {};

// True when the server refuses this browser for want of a key; with `asStranger`, whether it
// would refuse one without a session, that is whether the room has a key at all.
export async function keyRequired(asStranger = false) {
  try {
    const response = await fetch("/api/agents", { cache: "no-store", credentials: asStranger ? "omit" : "same-origin" });
    return response.status === 401;
  } catch {
    return false;
  }
}

// What the server says of itself and of this browser's session; null from a server that
// has no /api/me, which knows no people.
/** @returns {Promise<{ people: boolean, name: string | null } | null>} */
export async function fetchMe() {
  try {
    const response = await fetch("/api/me", { cache: "no-store" });
    if (!response.ok) return null;
    const me = await response.json();
    if (!me || typeof me !== "object" || typeof me.people !== "boolean") return null;
    return { people: me.people, name: typeof me.name === "string" && me.name ? me.name : null };
  } catch {
    return null;
  }
}

/** @param {string} name @param {string} key */
async function logIn(name, key) {
  let response;
  try {
    response = await fetch("/api/login", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify(state.people ? { name, key } : { key }),
    });
  } catch {
    return "The server could not be reached.";
  }
  if (response.ok) return "";
  if (response.status === 401) return state.people ? "That name and key do not match." : "That is not the room's access key.";
  return await errorText(response);
}

// The page cannot join until the person gives a name (or the key the room asks for): the
// dialog closed without one (Escape) leaves this to say so.
const refusedName = () => !state.people && state.user !== "" && nameProblem(state.user, state.agents) !== "";
export function joinNeeded() { return !state.user || !ui.keyField.hidden || refusedName(); }

export function showJoinNeeded() {
  const withKey = !ui.keyField.hidden;
  const what = state.people ? "Log in with your name and key to join."
    : withKey ? "Give your name and the room's access key to join."
      : refusedName() ? `Choose another name to join: ${nameProblem(state.user, state.agents)}`
        : "Choose a name to join the room.";
  setConnection("offline", state.people ? "Not logged in" : withKey ? "Access key needed" : refusedName() ? "Name refused" : "No name yet");
  const line = el("span", "join-needed");
  const again = el("button", "link-button", state.people ? "Log in" : withKey ? "Join" : "Choose a name");
  again.type = "button";
  again.id = "join-again";
  again.addEventListener("click", () => askName(ui.nameInput.value || state.user, withKey, refusedName() ? nameProblem(state.user, state.agents) : ""));
  line.append(what, again);
  ui.composeError.replaceChildren(line);
}

// `problem`: why the server would refuse the name, told on the name field.
/** @param {string} current @param {boolean} [withKey] @param {string} [problem] */
export function askName(current, withKey = false, problem = "") {
  ui.nameInput.value = current || "";
  ui.keyField.hidden = !withKey;
  ui.keyInput.required = withKey;
  ui.keyInput.value = "";
  showNameProblem(problem);
  if (!ui.nameDialog.open) ui.nameDialog.showModal();
  (withKey && current && !problem ? ui.keyInput : ui.nameInput).focus();
}
/** @param {string} problem */
function showNameProblem(problem) {
  nameRefused = Boolean(problem);
  ui.nameError.textContent = problem;
  if (problem) ui.nameInput.setAttribute("aria-invalid", "true");
  else ui.nameInput.removeAttribute("aria-invalid");
}

export function showLogout() {
  $("logout").hidden = false;
  $("logout-everywhere").hidden = !state.people;
}
/** @param {boolean} everywhere */
async function logOut(everywhere) {
  /** @type {RequestInit} */
  const options = { method: "POST" };
  if (everywhere) {
    options.headers = { "Content-Type": "application/json" };
    options.body = JSON.stringify({ everywhere: true });
  }
  try { await fetch("/api/logout", options); } catch { /* the cookie goes with the reload either way */ }
  location.reload();
}

// Each person logs in with their own name and key; the name is no choice.
export function becomePeoplePage() {
  becomePeople();
  $("rename").hidden = true;
  $("name-title").textContent = "Log in to palaverly";
  $("name-lead").textContent = "Log in with your name and your own key.";
  $("name-rule").hidden = true;
  $("key-lead").textContent = "The browser keeps a session for 30 days, never the key.";
  ui.keyInput.placeholder = "Your key";
  ui.nameInput.autocomplete = "username";
}

/** @param {(name: string) => void} start what a first name given starts */
export function initAccess(start) {
  startAs = start;
  ui.nameInput.addEventListener("input", () => { if (nameRefused) showNameProblem(""); });
  ui.nameDialog.addEventListener("cancel", (event) => {
    // A page whose name the server refuses cannot join: it keeps asking (a browser lets a second
    // Escape close it all the same; the close below says what is missing then).
    if (!state.user || !ui.keyField.hidden || (!state.people && nameProblem(state.user, state.agents))) event.preventDefault();
  });
  ui.nameDialog.addEventListener("close", () => { if (joinNeeded()) showJoinNeeded(); });
  $("name-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const name = ui.nameInput.value.trim();
    if (!name) return;
    // Told before a key is spent on it; the agents' names are known once the door is open.
    const problem = state.people ? "" : nameProblem(name, state.agents);
    if (problem) { showNameProblem(problem); ui.nameInput.focus(); return; }
    if (!ui.keyField.hidden) {
      ui.join.disabled = true;
      const failure = await logIn(name, ui.keyInput.value);
      ui.join.disabled = false;
      ui.keyInput.value = "";
      if (failure) { ui.nameError.textContent = failure; ui.keyInput.focus(); return; }
      ui.keyField.hidden = true;
      ui.keyInput.required = false;
      showLogout();
    }
    let joined = name;
    if (state.people) {
      const me = await fetchMe();
      if (me && me.name) joined = me.name;
    } else {
      await loadAgents();
      const refused = nameProblem(name, state.agents);
      if (refused) { showNameProblem(refused); ui.nameInput.focus(); return; }
      storage.set(NAME_KEY, name);
    }
    showNameProblem("");
    showComposeError("");
    ui.nameDialog.close();
    if (!state.user) { startAs(joined); return; }
    // Rooms are named after the user: a new name starts the page over.
    if (joined !== state.user) { location.reload(); return; }
    // The same person with a fresh session: back in the room.
    reconnectNow();
  });
  $("logout").addEventListener("click", () => logOut(false));
  $("logout-everywhere").addEventListener("click", () => logOut(true));
  $("rename").addEventListener("click", () => askName(state.user));
}
