// @ts-check
// Images attached to the next message: chosen, pasted or dropped, uploaded at once, sent with
// the text once every upload has ended.
import { el, ui } from "./dom.js";
import { UPLOAD_PATH } from "./message_text.js";
import { send, showComposeError } from "./composer.js";

/**
 * @typedef {{ file: File, state: "uploading" | "done" | "failed", url: string, xhr: XMLHttpRequest | null,
 *   chip: HTMLElement, preview: string, bar: HTMLElement, status: HTMLElement }} Attachment
 */

const EXTENSION_OF_TYPE = { "image/png": ".png", "image/jpeg": ".jpg", "image/gif": ".gif", "image/webp": ".webp" };

/** @type {Attachment[]} */
let attachments = [];
let sendWhenUploaded = false;

export function attachmentsToSend() { return attachments.filter((a) => a.state !== "failed"); }
export function uploadsRunning() { return attachments.some((a) => a.state === "uploading"); }
// The send is asked for while an upload runs: it goes once the last one ends.
export function waitForUploads() { sendWhenUploaded = true; }
export function sendWaiting() { return sendWhenUploaded; }
/** @param {Attachment[]} sent */
export function clearSent(sent) {
  for (const attachment of sent) removeAttachment(attachment);
  sendWhenUploaded = false;
}

/** @param {File} file */
function uploadName(file) {
  if (/\.[A-Za-z0-9]+$/.test(file.name)) return file.name;
  return (file.name || "image") + (EXTENSION_OF_TYPE[file.type] || "");
}

/** @param {File[]} files */
function addFiles(files) {
  for (const file of files) {
    /** @type {Attachment} */
    const attachment = /** @type {Attachment} */ ({ file, state: "uploading", url: "", xhr: null });
    attachment.chip = el("div", "chip");
    attachment.preview = URL.createObjectURL(file);
    const img = el("img");
    img.alt = "";
    img.src = attachment.preview;
    attachment.bar = el("div", "bar");
    attachment.status = el("div", "status", "uploading…");
    const remove = el("button", "remove", "×");
    remove.type = "button";
    remove.setAttribute("aria-label", "Remove " + (file.name || "image"));
    remove.addEventListener("click", () => removeAttachment(attachment));
    attachment.chip.append(img, attachment.bar, attachment.status, remove);
    ui.attachments.append(attachment.chip);
    attachments.push(attachment);
    upload(attachment);
  }
  showComposeError("");
}

/** @param {Attachment} attachment */
function upload(attachment) {
  const xhr = new XMLHttpRequest();
  attachment.xhr = xhr;
  const form = new FormData();
  form.append("file", attachment.file, uploadName(attachment.file));
  xhr.upload.addEventListener("progress", (event) => {
    if (!event.lengthComputable) return;
    const share = Math.round((event.loaded / event.total) * 100);
    attachment.bar.style.width = share + "%";
    attachment.status.textContent = `uploading… ${share}%`;
  });
  xhr.addEventListener("load", () => {
    let url = "";
    if (xhr.status === 200) {
      try { const answer = JSON.parse(xhr.responseText); url = answer && typeof answer.url === "string" ? answer.url : ""; } catch { /* below */ }
    }
    if (xhr.status === 200 && UPLOAD_PATH.test(url)) finishUpload(attachment, url, "");
    else finishUpload(attachment, "", (xhr.status === 200 ? "unexpected answer from the server" : xhr.responseText.trim()) || `upload failed (HTTP ${xhr.status})`);
  });
  xhr.addEventListener("error", () => finishUpload(attachment, "", "upload failed: the server could not be reached"));
  xhr.addEventListener("abort", () => {});
  xhr.open("POST", "/api/upload");
  xhr.send(form);
}

/** @param {Attachment} attachment @param {string} url @param {string} error */
function finishUpload(attachment, url, error) {
  if (!attachments.includes(attachment)) return;
  attachment.xhr = null;
  if (error) {
    attachment.state = "failed";
    attachment.chip.classList.add("failed");
    attachment.status.textContent = error;
    attachment.status.title = error;
    showComposeError(`${attachment.file.name || "image"}: ${error}`);
  } else {
    attachment.state = "done";
    attachment.url = url;
    attachment.chip.classList.add("done");
    attachment.status.textContent = "ready";
  }
  sendIfUploaded();
}

// A send asked for during an upload goes out once the last upload has ended.
function sendIfUploaded() {
  if (!sendWhenUploaded || uploadsRunning()) return;
  sendWhenUploaded = false;
  ui.send.textContent = "Send";
  if (attachments.some((a) => a.state === "done") || ui.text.value.trim()) send();
}

/** @param {Attachment} attachment */
function removeAttachment(attachment) {
  const index = attachments.indexOf(attachment);
  if (index < 0) return;
  attachments.splice(index, 1);
  if (attachment.xhr) attachment.xhr.abort();
  URL.revokeObjectURL(attachment.preview);
  attachment.chip.remove();
  if (!attachments.some((a) => a.state === "failed")) showComposeError("");
  sendIfUploaded();
}

export function initAttachments() {
  ui.attach.addEventListener("click", () => ui.fileInput.click());
  ui.fileInput.addEventListener("change", () => { addFiles([...ui.fileInput.files]); ui.fileInput.value = ""; });
  ui.text.addEventListener("paste", (event) => {
    const files = [...(event.clipboardData ? event.clipboardData.files : [])];
    if (files.length === 0) return;
    event.preventDefault();
    addFiles(files);
  });
  const carriesFiles = (/** @type {DragEvent} */ event) => event.dataTransfer && [...event.dataTransfer.types].includes("Files");
  let dragDepth = 0;
  window.addEventListener("dragenter", (event) => { if (carriesFiles(event)) { dragDepth++; ui.dropHint.hidden = false; } });
  window.addEventListener("dragleave", (event) => { if (carriesFiles(event) && --dragDepth <= 0) { dragDepth = 0; ui.dropHint.hidden = true; } });
  window.addEventListener("dragover", (event) => { if (carriesFiles(event)) { event.preventDefault(); event.dataTransfer.dropEffect = "copy"; } });
  window.addEventListener("drop", (event) => {
    dragDepth = 0;
    ui.dropHint.hidden = true;
    if (!event.dataTransfer || event.dataTransfer.files.length === 0) return;
    event.preventDefault();
    addFiles([...event.dataTransfer.files]);
  });
}
