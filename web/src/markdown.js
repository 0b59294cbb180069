// @ts-check
// Message text drawn as Markdown: markdown-it (raw HTML off) makes the HTML, and DOMPurify cuts
// it down to the handful of elements Markdown makes, with no attribute that could style, name
// or script anything. The page's own parts (copy buttons, table scrollers) are added after
// sanitizing.
import MarkdownIt from "markdown-it";
import DOMPurify from "dompurify";

import { el } from "./dom.js";
import { LINK, UPLOAD_PATH, safeLink, trimLink } from "./message_text.js";
import {
  ALIGN_VALUE, MARKDOWN_ATTRIBUTES, MARKDOWN_LIMIT, MARKDOWN_TAGS, createParser, liveLink, plainTextOf,
} from "./markdown_rules.js";
import { openLightbox } from "./lightbox.js";

const parser = createParser(MarkdownIt);

/** @type {((text: string) => DocumentFragment) | null} */
const markdown = (() => {
  const purifier = DOMPurify(window);
  if (!purifier.isSupported) return null;
  purifier.addHook("uponSanitizeAttribute", (node, data) => {
    const value = data.attrValue;
    if (data.attrName === "href") data.keepAttr = node.nodeName === "A" && liveLink(value) !== null;
    else if (data.attrName === "src") data.keepAttr = node.nodeName === "IMG" && UPLOAD_PATH.test(value);
    else if (data.attrName === "align") data.keepAttr = ALIGN_VALUE.test(value);
  });
  purifier.addHook("afterSanitizeAttributes", (node) => {
    if (node.nodeName === "A" && node.hasAttribute("href")) {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    }
  });
  const config = {
    ALLOWED_TAGS: MARKDOWN_TAGS, ALLOWED_ATTR: MARKDOWN_ATTRIBUTES,
    ALLOW_DATA_ATTR: false, ALLOW_ARIA_ATTR: false, ALLOW_UNKNOWN_PROTOCOLS: false,
    RETURN_DOM_FRAGMENT: /** @type {true} */ (true),
  };
  return (/** @type {string} */ text) => purifier.sanitize(parser.render(text), config);
})();

/** @param {string} text */
export const plainText = (text) => plainTextOf(parser, text);

// Plain text: always text nodes; only http(s) links become anchors.
/** @param {string} text */
export function renderText(text) {
  const fragment = document.createDocumentFragment();
  let at = 0;
  for (const match of text.matchAll(LINK)) {
    const url = trimLink(match[0]);
    const href = safeLink(url);
    if (!href) continue;
    if (match.index > at) fragment.append(document.createTextNode(text.slice(at, match.index)));
    const anchor = el("a", "", url);
    anchor.href = href;
    anchor.target = "_blank";
    anchor.rel = "noopener noreferrer";
    fragment.append(anchor);
    at = match.index + url.length;
  }
  if (at < text.length) fragment.append(document.createTextNode(text.slice(at)));
  return fragment;
}

/** @param {string} text */
function copyByCommand(text) {
  const area = el("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.cssText = "position:fixed;top:0;left:0;opacity:0;pointer-events:none";
  document.body.append(area);
  area.select();
  let copied = false;
  try { copied = document.execCommand("copy"); } catch { /* reported below */ }
  area.remove();
  return copied;
}

// The clipboard API exists only in a secure context, and a page served over plain HTTP to
// another machine is not one: there the old copy command does it.
/** @param {string} text @param {HTMLButtonElement & { resetTimer?: number }} button */
async function copyText(text, button) {
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch {
    copied = copyByCommand(text);
  }
  button.textContent = copied ? "Copied" : "Copy failed";
  clearTimeout(button.resetTimer);
  button.resetTimer = window.setTimeout(() => { button.textContent = "Copy"; }, 1500);
}

/** @param {DocumentFragment} fragment @param {() => void} onImageLoad */
function finishMarkdown(fragment, onImageLoad) {
  // The line feeds markdown-it writes between blocks are not part of the text.
  for (const node of [...fragment.childNodes]) {
    if (node.nodeType === Node.TEXT_NODE && !(/** @type {Text} */ (node)).data.trim()) node.remove();
  }
  for (const pre of fragment.querySelectorAll("pre")) {
    const block = el("div", "code-block");
    const button = el("button", "copy", "Copy");
    button.type = "button";
    button.setAttribute("aria-label", "Copy the code");
    button.addEventListener("click", () => copyText(pre.textContent.replace(/\n$/, ""), button));
    pre.replaceWith(block);
    block.append(button, pre);
  }
  for (const table of fragment.querySelectorAll("table")) {
    const scroller = el("div", "table-scroll");
    table.replaceWith(scroller);
    scroller.append(table);
  }
  for (const img of fragment.querySelectorAll("img")) {
    const url = img.getAttribute("src");
    img.decoding = "async";
    img.addEventListener("load", onImageLoad);
    img.addEventListener("error", () => img.replaceWith(document.createTextNode(img.alt || "[image not available]")));
    if (!img.closest("a")) img.addEventListener("click", () => openLightbox(url));
  }
  return fragment;
}

// Fills a message's text element: Markdown when the text is not huge, otherwise the plain text
// with its links. A text the libraries fail on is still shown.
/** @param {HTMLElement} body @param {string} text @param {() => void} onImageLoad */
export function fillMessageText(body, text, onImageLoad) {
  if (markdown && text.length <= MARKDOWN_LIMIT) {
    try {
      body.append(finishMarkdown(markdown(text), onImageLoad));
      body.classList.add("md");
      return;
    } catch (error) {
      console.error("message not drawn as Markdown:", error);
      body.replaceChildren();
    }
  }
  body.append(renderText(text));
}
