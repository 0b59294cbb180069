import assert from "node:assert/strict";
import { test } from "node:test";

import { matchRanges } from "../src/marks.js";

const marked = (text, query) => matchRanges(text, query).map(({ start, end }) => text.slice(start, end));

test("a search's text is marked where the server's folding finds it, letter case aside", () => {
  const cases = [
    { text: "The blue Heron nests", query: "heron", marks: ["Heron"] },
    { text: "heron, HERON and Heron", query: "Heron", marks: ["heron", "HERON", "Heron"] },
    { text: "Straße", query: "STRASSE", marks: ["Straße"] },
    { text: "STRASSE", query: "straße", marks: ["STRASSE"] },
    { text: "ΟΔΟΣ and οδος", query: "οδοσ", marks: ["ΟΔΟΣ", "οδος"] },
    { text: "kırmızı kirmizi", query: "kırmızı", marks: ["kırmızı"] },
    { text: "a 😀 smile 😀", query: "😀", marks: ["😀", "😀"] },
    { text: "aaaa", query: "aa", marks: ["aa", "aa"] },
    { text: "nothing here", query: "heron", marks: [] },
    { text: "anything", query: "   ", marks: [] },
  ];
  for (const { text, query, marks } of cases) assert.deepEqual(marked(text, query), marks, `${text} / ${query}`);
});

test("a match never spans a line break, as the server's never does", () => {
  assert.deepEqual(marked("blue\nheron", "blue\nheron"), []);
  assert.deepEqual(marked("blue\nheron and blue heron", "blue heron"), ["blue heron"]);
});
