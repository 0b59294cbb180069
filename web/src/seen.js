// @ts-check
// Which messages are on screen already. The history arrives by several roads (the page of
// /api/history drawn on connecting, the socket's replay of the same, older pages) and each
// repeats the end of what an earlier one brought: a message is drawn once for as many times as
// one road has brought it, so that two equal messages in a row both show.
import { logKey } from "./message_text.js";

export class SeenMessages {
  constructor() {
    /** @type {Map<string, number>} */
    this.shown = new Map();
  }

  // A count for one road's messages so far.
  road() { return /** @type {Map<string, number>} */ (new Map()); }

  /**
   * Whether the message is new: not yet on screen as often as `road` has now brought it.
   * @param {import("./message_text.js").Message} message @param {Map<string, number>} road
   */
  take(message, road) {
    const key = logKey(message);
    const count = road.get(key) || 0;
    road.set(key, count + 1);
    const shown = this.shown.get(key) || 0;
    if (shown > count) return false;
    this.shown.set(key, shown + 1);
    return true;
  }
}
