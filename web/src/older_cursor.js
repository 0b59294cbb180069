// @ts-check
// The older history, read by cursor (a byte offset in the chat log) as the group's pane
// scrolls back: `cursor` is where the next older page ends, null once the log's start is on
// screen, undefined until known (or once the pane let go of its oldest messages, whereupon a
// page would leave a gap: `forgotten`).

/** @typedef {{ cursor: number | null | undefined, loading: boolean, forgotten: boolean }} Older */

/** @returns {Older} */
export const unknownOlder = () => ({ cursor: undefined, loading: false, forgotten: false });

// The cursor the first page of history handed over, unless older pages were given up.
/** @param {Older} older @param {number | null} next */
export function learnCursor(older, next) {
  if (older.cursor !== undefined || older.forgotten) return false;
  older.cursor = next;
  return true;
}

/** @param {Older} older */
export const canLoad = (older) => !older.loading && typeof older.cursor === "number";

/** @param {Older} older @returns {Older} */
export const forgetOlder = (older) => (older.cursor === undefined && !older.loading ? older : { cursor: undefined, loading: false, forgotten: true });

/** @param {Older} older @returns {"unknown" | "start" | "loading" | "more"} */
export function olderState(older) {
  if (older.cursor === undefined) return "unknown";
  if (older.cursor === null) return "start";
  return older.loading ? "loading" : "more";
}
