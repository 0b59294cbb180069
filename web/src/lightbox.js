// @ts-check
// An image enlarged over the page.
import { ui } from "./dom.js";

/** @param {string} url */
export function openLightbox(url) {
  ui.lightbox.querySelector("img").src = url;
  ui.lightbox.querySelector("a").href = url;
  ui.lightbox.hidden = false;
}

export function lightboxOpen() { return !ui.lightbox.hidden; }
export function closeLightbox() { ui.lightbox.hidden = true; }

export function initLightbox() {
  ui.lightbox.addEventListener("click", (event) => {
    if (/** @type {HTMLElement} */ (event.target).tagName !== "A") closeLightbox();
  });
}
