// @ts-check
// The page's fixed elements, found once, and a maker for new ones.

/**
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag @param {string} [className] @param {string} [text]
 * @returns {HTMLElementTagNameMap[K]}
 */
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/**
 * @template {HTMLElement} T
 * @param {string} id @param {{ new (): T, prototype: T }} [type] what the element is
 * @returns {T}
 */
export function $(id, type) { return /** @type {T} */ (document.getElementById(id)); }

export const ui = {
  app: $("app"), roomList: $("room-list", HTMLUListElement), meName: $("me-name"), messages: $("messages"),
  roomTitle: $("room-title"), roomSub: $("room-sub"), connection: $("connection"),
  thinking: $("thinking"), stopAgents: $("stop-agents", HTMLButtonElement), notifyButton: $("notify-button", HTMLButtonElement),
  composer: $("composer", HTMLFormElement), text: $("text", HTMLTextAreaElement), send: $("send", HTMLButtonElement),
  attach: $("attach", HTMLButtonElement), fileInput: $("file-input", HTMLInputElement), attachments: $("attachments"),
  composeError: $("compose-error"), mentions: $("mentions", HTMLUListElement), pad: $("pad"), padButton: $("pad-button", HTMLButtonElement),
  padCount: $("pad-count"), padList: $("pad-list", HTMLUListElement), padForm: $("pad-form", HTMLFormElement),
  padKey: $("pad-key", HTMLInputElement), padValue: $("pad-value", HTMLTextAreaElement), padError: $("pad-error"),
  lightbox: $("lightbox"), dropHint: $("drop-hint"),
  nameDialog: $("name-dialog", HTMLDialogElement), nameInput: $("name-input", HTMLInputElement),
  keyField: $("key-field"), keyInput: $("key-input", HTMLInputElement), nameError: $("name-error"), join: $("join", HTMLButtonElement),
  searchForm: $("search-form", HTMLFormElement), searchInput: $("search-input", HTMLInputElement),
  typing: $("typing"), peopleList: $("people-list", HTMLUListElement), lightboxClose: $("lightbox-close", HTMLButtonElement),
  switcher: $("switcher", HTMLDialogElement), switcherInput: $("switcher-input", HTMLInputElement), switcherList: $("switcher-list", HTMLUListElement),
};

export function narrowScreen() { return window.matchMedia("(max-width: 820px)").matches; }
