// @ts-check
// Messages as plain data: what the server's frames hold, and the text rules that need no page.

export const GROUP = "group";
export const UPLOAD_PATH = /^\/uploads\/[A-Za-z0-9][A-Za-z0-9._-]*\.(?:png|jpe?g|gif|webp)$/i;
const IMAGE_NOTE = /^([\s\S]*?) ?\[image: ([^\]\n]*)\]$/;
export const LINK = /\bhttps?:\/\/[^\s<>"'`]+/gi;

/**
 * @typedef {{ timestamp: string, user: string, text: string, to: string, room: string,
 *   kind: string, image_url: string }} Message
 */

/** @param {any} object @param {string} name */
export function field(object, name) { return typeof object[name] === "string" ? object[name] : ""; }

/** @param {any} frame @returns {Message} */
export function messageOf(frame) {
  return {
    timestamp: field(frame, "timestamp"), user: field(frame, "user"), text: field(frame, "text"),
    to: field(frame, "to"), room: field(frame, "room"), kind: field(frame, "kind"), image_url: field(frame, "image_url"),
  };
}

// A message from the log names no room when it was said in the group before rooms were logged.
/** @param {{ room: string }} message */
export const roomOf = (message) => message.room || GROUP;

// The message as the chat log gives it back: its room and whole text, the image as a note.
/** @param {Message} message */
export function logKey(message) {
  const text = message.text + (message.image_url ? " [image: " + message.image_url + "]" : "");
  return message.timestamp + "\u0000" + message.user + "\u0000" + roomOf(message) + "\u0000" + text;
}

// Only our own uploads are shown as images: a message never makes the page fetch elsewhere.
/** @param {Message} message @returns {{ caption: string, image: string }} */
export function splitImage(message) {
  if (message.image_url) {
    if (UPLOAD_PATH.test(message.image_url)) return { caption: message.text, image: message.image_url };
    return { caption: message.text + " [image: " + message.image_url + "]", image: "" };
  }
  const note = IMAGE_NOTE.exec(message.text);
  if (note && UPLOAD_PATH.test(note[2])) return { caption: note[1], image: note[2] };
  return { caption: message.text, image: "" };
}

// A bare link's end, as a reader sees it: closing punctuation and an unopened bracket are not
// part of it.
/** @param {string} url */
export function trimLink(url) {
  let end = url.length;
  while (end > 0) {
    const ch = url[end - 1];
    if (".,;:!?'\"".includes(ch)) { end--; continue; }
    if (")]}".includes(ch)) {
      const open = { ")": "(", "]": "[", "}": "{" }[ch];
      const body = url.slice(0, end);
      if (body.split(open).length < body.split(ch).length) { end--; continue; }
    }
    break;
  }
  return url.slice(0, end);
}

/** @param {string} url @returns {string | null} */
export function safeLink(url) {
  try {
    const parsed = new URL(url);
    return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : null;
  } catch {
    return null;
  }
}

/** @param {string} text */
export function escapeRegExp(text) { return text.replace(/[\\^$.*+?()[\]{}|\/]/g, "\\$&"); }
