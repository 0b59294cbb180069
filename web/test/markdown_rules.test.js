import assert from "node:assert/strict";
import { test } from "node:test";

import MarkdownIt from "markdown-it";

import { createParser, plainTextOf } from "../src/markdown_rules.js";

const parser = createParser(MarkdownIt);
const html = (text) => parser.render(text).trim();

test("links stay live only when absolute and http, https or mailto; the rest reads as text", () => {
  const cases = [
    { text: "[docs](https://example.org/a)", html: '<p><a href="https://example.org/a" target="_blank" rel="noopener noreferrer">docs</a></p>' },
    { text: "[mail](mailto:a@example.org)", html: '<p><a href="mailto:a@example.org" target="_blank" rel="noopener noreferrer">mail</a></p>' },
    { text: "[run](javascript:alert(1))", html: "<p>[run](javascript:alert(1))</p>" },
    { text: "[here](/relative)", html: "<p>here</p>" },
    { text: "[ftp](ftp://example.org)", html: "<p>ftp</p>" },
    { text: "see https://example.org.", html: '<p>see <a href="https://example.org/" target="_blank" rel="noopener noreferrer">https://example.org</a>.</p>' },
    { text: "see //example.org", html: "<p>see //example.org</p>" },
  ];
  for (const { text, html: expected } of cases) assert.equal(html(text), expected, text);
});

test("images show only from our own uploads; one from elsewhere becomes a link, one inside a link its alt text", () => {
  const cases = [
    { text: "![plan](/uploads/ab12.png)", html: '<p><img src="/uploads/ab12.png" alt="plan"></p>' },
    { text: "![plan](https://example.org/x.png)", html: '<p><a href="https://example.org/x.png" target="_blank" rel="noopener noreferrer">plan</a></p>' },
    { text: "![](https://example.org/x.png)", html: '<p><a href="https://example.org/x.png" target="_blank" rel="noopener noreferrer">https://example.org/x.png</a></p>' },
    { text: "![pixel](data:image/png;base64,AAAA)", html: "<p>pixel</p>" },
    { text: "[![logo](https://example.org/x.png)](https://example.org)", html: '<p><a href="https://example.org/" target="_blank" rel="noopener noreferrer">logo</a></p>' },
    { text: "![up](/uploads/../etc.png)", html: "<p>up</p>" },
  ];
  for (const { text, html: expected } of cases) assert.equal(html(text), expected, text);
});

test("a table cell keeps its alignment as an attribute, never a style", () => {
  const rendered = html("| a | b |\n|:-:|--:|\n| 1 | 2 |");
  assert.match(rendered, /<th align="center">a<\/th>/);
  assert.match(rendered, /<td align="right">2<\/td>/);
  assert.doesNotMatch(rendered, /style=/);
});

test("a notification's text is the Markdown's words, a line for each block", () => {
  const cases = [
    { text: "the answer is **42**", plain: "the answer is 42" },
    { text: "# Plan\n\n- item *A*\n- item `B`", plain: "Plan\nitem A\nitem B" },
    { text: "see [the docs](https://example.org) and ![chart](/uploads/c.png)", plain: "see the docs and chart" },
    { text: "```\ncode here\n```\nafter", plain: "code here\nafter" },
    { text: "> quoted\n\nline one\nline two", plain: "quoted\nline one\nline two" },
    { text: "1 < 2 & 3", plain: "1 < 2 & 3" },
  ];
  for (const { text, plain } of cases) assert.equal(plainTextOf(parser, text), plain, text);
});
