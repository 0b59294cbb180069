// @ts-check
// The unread messages of each room: how many, and which one was the first, so that the badge,
// the pill and the divider count the same messages.

/** @template M @typedef {{ count: number, first: M | null }} Unread */

/** @template M */
export class UnreadBook {
  constructor() {
    /** @type {Map<string, Unread<M>>} */
    this.rooms = new Map();
  }

  /** @param {string} room @param {M} message the message, as the caller marks it */
  add(room, message) {
    const entry = this.rooms.get(room) || { count: 0, first: null };
    entry.count++;
    if (entry.first === null) entry.first = message;
    this.rooms.set(room, entry);
    return entry.count;
  }

  /** @param {string} room */
  count(room) { return this.rooms.get(room)?.count || 0; }

  /** @param {string} room */
  first(room) { return this.rooms.get(room)?.first ?? null; }

  // Read: what was unread, for the divider to show where it began.
  /** @param {string} room @returns {Unread<M>} */
  clear(room) {
    const entry = this.rooms.get(room) || { count: 0, first: null };
    this.rooms.delete(room);
    return entry;
  }

  // A message let go from the pane (its limit) no longer counts; the next one becomes the first.
  /** @param {string} room @param {M} message @param {M | null} next */
  forget(room, message, next) {
    const entry = this.rooms.get(room);
    if (!entry || entry.first !== message) return;
    entry.count--;
    entry.first = entry.count > 0 ? next : null;
    if (entry.count === 0) this.rooms.delete(room);
  }

  total() {
    let sum = 0;
    for (const entry of this.rooms.values()) sum += entry.count;
    return sum;
  }

  /**
   * The next room after `current` in `order` (or before it, for `step` -1) with unread
   * messages, going round; null when no other room has any.
   * @param {string[]} order @param {string} current @param {1 | -1} step
   */
  nextUnread(order, current, step) {
    const at = order.indexOf(current);
    for (let i = 1; i <= order.length; i++) {
      const room = order[(at + step * i + order.length * (i + 1)) % order.length];
      if (room !== current && this.count(room) > 0) return room;
    }
    return null;
  }
}

// The room beside `current` in `order`, going round.
/** @param {string[]} order @param {string} current @param {1 | -1} step */
export function roomBeside(order, current, step) {
  if (order.length === 0) return null;
  const at = order.indexOf(current);
  if (at < 0) return order[0];
  return order[(at + step + order.length) % order.length];
}
