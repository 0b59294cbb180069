// @ts-check
// Which messages run on under their sender's header: the same sender, in order, within five
// minutes, on the same day. One rule for the live pane, the older pages and search's context,
// so that where two loaded pieces meet reads as if they had come in one.
import { parseStamp } from "./time.js";

export const CONTINUE_WITHIN_S = 5 * 60;

/** @typedef {{ user: string, seconds: number, day: string }} Previous */

/**
 * The message above as the next one needs it, or null where nothing may run on (a note).
 * @param {{ user: string, timestamp: string }} message
 * @returns {Previous | null}
 */
export function previousOf(message) {
  const parsed = parseStamp(message.timestamp);
  return parsed ? { user: message.user, seconds: parsed.seconds, day: parsed.day } : null;
}

/**
 * @param {Previous | null} last the message drawn just above, if any
 * @param {{ user: string, timestamp: string }} message
 */
export function continues(last, message) {
  const parsed = parseStamp(message.timestamp);
  if (!last || !parsed) return false;
  return last.user === message.user && last.day === parsed.day &&
    parsed.seconds >= last.seconds && parsed.seconds - last.seconds < CONTINUE_WITHIN_S;
}
