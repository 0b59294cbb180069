// @ts-check
// The log's timestamps ("YYYY-MM-DD HH:MM:SS", the server's clock) as the page shows them.

/** @typedef {{ day: string, clock: string, seconds: number, date: Date }} Stamp */

const STAMP = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/;

/** @param {string} stamp @returns {Stamp | null} */
export function parseStamp(stamp) {
  const m = STAMP.exec(stamp);
  if (!m) return null;
  return {
    day: `${m[1]}-${m[2]}-${m[3]}`,
    clock: `${m[4]}:${m[5]}`,
    seconds: Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) / 1000,
    date: new Date(+m[1], +m[2] - 1, +m[3]),
  };
}

/** @param {Date} date */
export function localDay(date) {
  const pad = (/** @type {number} */ n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** @param {Stamp} parsed @param {Date} [today] */
export function dayLabel(parsed, today = new Date()) {
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (parsed.day === localDay(today)) return "Today";
  if (parsed.day === localDay(yesterday)) return "Yesterday";
  return parsed.date.toLocaleDateString(undefined, { weekday: "short", year: "numeric", month: "short", day: "numeric" });
}
