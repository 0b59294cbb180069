// @ts-check
// An image enlarged over the page: closed by its button, a click beside the image or Escape,
// with the focus back where it was.
import { ui } from "./dom.js";

/** @type {HTMLElement | null} */
let focusBefore = null;

/** @param {string} url */
export function openLightbox(url) {
  ui.lightbox.querySelector("img").src = url;
  ui.lightbox.querySelector("a").href = url;
  focusBefore = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  ui.lightbox.hidden = false;
  ui.lightboxClose.focus();
}

export function lightboxOpen() { return !ui.lightbox.hidden; }
export function closeLightbox() {
  if (ui.lightbox.hidden) return;
  ui.lightbox.hidden = true;
  if (focusBefore && focusBefore.isConnected) focusBefore.focus({ preventScroll: true });
  focusBefore = null;
}

export function initLightbox() {
  ui.lightbox.addEventListener("click", (event) => {
    if (/** @type {HTMLElement} */ (event.target).tagName !== "A") closeLightbox();
  });
  // The focus stays on the two controls while the image is open.
  ui.lightbox.addEventListener("keydown", (event) => {
    if (event.key !== "Tab") return;
    event.preventDefault();
    const link = ui.lightbox.querySelector("a");
    (document.activeElement === link ? ui.lightboxClose : link).focus();
  });
}
