// @ts-check
// Where a search's text stands in a result, as the server matched it: Unicode case folding
// ("ß" finds "SS", "σ" finds "ς"), never across a line break.

// A character's fold, near enough to the full case folding the server applies: upper then lower
// case takes "ß" to "ss" and both sigmas to one, while the dotless ı, which folds to itself, is
// kept as it is.
/** @param {string} ch */
function fold(ch) {
  if (ch === "ı") return ch;
  return ch.toUpperCase().toLowerCase();
}

/**
 * The text folded, with the index in `text` of the character each folded unit came from.
 * @param {string} text
 */
function folded(text) {
  let out = "";
  /** @type {number[]} */
  const from = [];
  let at = 0;
  for (const ch of text) {
    const f = fold(ch);
    out += f;
    for (let i = 0; i < f.length; i++) from.push(at);
    at += ch.length;
  }
  return { out, from };
}

/**
 * The stretches of `text` (start and end, in UTF-16 units) that match `query`, in order, not
 * overlapping, each of whole characters.
 * @param {string} text @param {string} query
 * @returns {{ start: number, end: number }[]}
 */
export function matchRanges(text, query) {
  const needle = folded(query.trim()).out;
  if (!needle) return [];
  const hay = folded(text);
  const ranges = [];
  let from = 0;
  for (;;) {
    const at = hay.out.indexOf(needle, from);
    if (at < 0) break;
    from = at + needle.length;
    const start = hay.from[at];
    const lastFrom = hay.from[at + needle.length - 1];
    const end = lastFrom + (text.codePointAt(lastFrom) > 0xffff ? 2 : 1);
    if (text.slice(start, end).includes("\n")) continue;
    if (ranges.length && start < ranges[ranges.length - 1].end) continue;
    ranges.push({ start, end });
  }
  return ranges;
}
