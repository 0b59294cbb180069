// @ts-check
// The page's rules for Markdown, applied on markdown-it's tokens (so that what they refuse
// reads as text) and again on the sanitized tree (so that nothing else gets past): links live
// only when absolute and http, https or mailto; images only from our own uploads.
import { UPLOAD_PATH } from "./message_text.js";

export const MARKDOWN_LIMIT = 64 * 1024;  // longer texts are drawn as plain text: parsing them stalls the page
const LIVE_SCHEMES = ["http:", "https:", "mailto:"];
export const MARKDOWN_TAGS = [
  "p", "br", "strong", "em", "s", "code", "pre", "blockquote", "ul", "ol", "li", "hr",
  "h1", "h2", "h3", "h4", "h5", "h6", "a", "img", "table", "thead", "tbody", "tr", "th", "td",
];
export const MARKDOWN_ATTRIBUTES = ["href", "src", "alt", "title", "start", "align"];
const CELL_ALIGN = /^text-align:(left|center|right)$/;
export const ALIGN_VALUE = /^(left|center|right)$/;

/** @typedef {import("markdown-it").Token} Token */
/** @typedef {typeof import("markdown-it").Token} TokenClass */
/** @typedef {import("markdown-it").MarkdownIt} Parser */

/** @param {Token} token @param {string} name */
const attr = (token, name) => String(token.attrGet(name) ?? "");

/** @param {string} url @returns {string | null} */
export function liveLink(url) {
  try {
    const parsed = new URL(url);
    return LIVE_SCHEMES.includes(parsed.protocol) ? parsed.href : null;
  } catch {
    return null;
  }
}

/** @param {Token[] | null} tokens @returns {string} */
function inlineText(tokens) {
  return (tokens || []).map((token) => token.type === "image" ? inlineText(token.children) : token.content).join("");
}

/** @param {TokenClass} Token @param {string} href */
function linkOpen(Token, href) {
  const open = new Token("link_open", "a", 1);
  open.attrs = [["href", href], ["target", "_blank"], ["rel", "noopener noreferrer"]];
  return open;
}

// An image from elsewhere becomes a link to it (its alt text, else its address), and any other
// its alt text.
/** @param {TokenClass} Token @param {Token} token @param {boolean} insideLink @returns {Token[]} */
function imageTokens(Token, token, insideLink) {
  const src = attr(token, "src");
  const alt = inlineText(token.children);
  if (UPLOAD_PATH.test(src)) {
    token.attrs = [["src", src], ["alt", alt]];
    return [token];
  }
  const text = new Token("text", "", 0);
  text.content = alt || src;
  const href = insideLink ? null : liveLink(src);
  return href ? [linkOpen(Token, href), text, new Token("link_close", "a", -1)] : [text];
}

// A core rule of markdown-it's, run after its own.
/** @param {{ tokens: Token[], Token: TokenClass }} state */
export function applyPageRules(state) {
  for (const block of state.tokens) {
    if (block.type === "th_open" || block.type === "td_open") {
      const align = CELL_ALIGN.exec(attr(block, "style"));
      block.attrs = align ? [["align", align[1]]] : null;
    }
    if (block.type !== "inline" || !block.children) continue;
    const kept = [];
    const links = [];  // for each open link: whether it stays a link
    for (const token of block.children) {
      if (token.type === "link_open") {
        const href = liveLink(attr(token, "href"));
        links.push(Boolean(href));
        if (href) kept.push(linkOpen(state.Token, href));
      } else if (token.type === "link_close") {
        if (links.pop()) kept.push(token);
      } else if (token.type === "image") {
        kept.push(...imageTokens(state.Token, token, links.length > 0));
      } else {
        kept.push(token);
      }
    }
    block.children = kept;
  }
}

/** @param {typeof import("markdown-it").default} MarkdownIt @returns {Parser} */
export function createParser(MarkdownIt) {
  const parser = new MarkdownIt({ html: false, linkify: true, breaks: true, typographer: false });
  // Only links that can be live are worth finding in bare text.
  parser.linkify.add("ftp:", null).add("//", null);
  parser.core.ruler.push("page_rules", applyPageRules);
  return parser;
}

// A notification shows text, not markup: the Markdown's words as a reader sees them, each block
// on a line of its own, an image as its alt text.
/** @param {Parser} parser @param {string} text */
export function plainTextOf(parser, text) {
  if (text.length > MARKDOWN_LIMIT) return text;
  const lines = [];
  let line = "";
  const flush = () => { if (line.trim()) lines.push(line.trim()); line = ""; };
  for (const block of parser.parse(text, {})) {
    if (block.type === "inline") {
      for (const token of block.children || []) {
        if (token.type === "softbreak" || token.type === "hardbreak") { flush(); continue; }
        if (token.type === "image") { line += inlineText(token.children); continue; }
        line += token.content;
      }
    } else if (block.type === "fence" || block.type === "code_block") {
      for (const each of block.content.replace(/\n$/, "").split("\n")) { line = each; flush(); }
    } else if (block.nesting === -1 || block.type === "hr") {
      flush();
    }
  }
  flush();
  return lines.join("\n");
}
