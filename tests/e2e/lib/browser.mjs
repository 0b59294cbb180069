// Debian's Chromium driven headless, and chat pages opened in it the way a person joins.
import assert from "node:assert/strict";

import { chromium } from "playwright-core";

import { findChromium } from "./config.mjs";

export const ACTION_TIMEOUT_MS = 10_000;

// `args`: flags beyond the ones every test runs with.
export function launchBrowser({ args = [] } = {}) {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Playwright adds a fresh --user-data-dir and the sandbox flags itself.
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-dev-shm-usage",
      ...args,
    ],
  });
}

// One person's browser: a context of its own (so its own storage), and the faults seen in it.
export class Person {
  constructor(context, page, name) {
    this.context = context;
    this.page = page;
    this.name = name;
    this.pageErrors = [];
    this.dialogs = [];
    this.requests = [];
    this.sockets = [];
    page.on("pageerror", (error) => this.pageErrors.push(String(error)));
    page.on("dialog", (dialog) => {
      this.dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
    page.on("request", (request) => this.requests.push(request.url()));
    page.on("websocket", (socket) => this.sockets.push(socket.url()));
  }

  pane(room) { return this.page.locator(`.pane[data-room="${room}"]`); }
  messages(room) { return this.pane(room).locator(".msg"); }
  message(room, text) { return this.messages(room).filter({ hasText: text }); }
  roomButton(room) { return this.page.locator(`#room-list .room[data-room="${room}"]`); }

  async waitConnected() {
    await this.page.locator('#connection[data-state="online"]').waitFor();
  }

  async say(text) {
    await this.page.locator("#text").fill(text);
    await this.page.locator("#text").press("Enter");
  }

  async openRoom(room) {
    await this.roomButton(room).click();
    await this.page.locator(`.pane[data-room="${room}"]:not([hidden])`).waitFor();
  }

  assertHealthy() {
    assert.deepEqual(this.pageErrors, [], `${this.name}: errors in the page`);
    assert.deepEqual(this.dialogs, [], `${this.name}: dialogs opened`);
  }
}

// `permissions` are granted to the page's origin; `initScript` ({ script, arg }: a function and
// its argument, as addInitScript takes them) runs in the page before its own script, each load.
// With `accessKey`, the person gives it beside the name, as the page asks for it.
export async function join(browser, baseURL, name, { viewport = { width: 1100, height: 720 }, colorScheme = "light", permissions = [], initScript = null, accessKey } = {}) {
  const context = await browser.newContext({ baseURL, viewport, colorScheme, permissions });
  context.setDefaultTimeout(ACTION_TIMEOUT_MS);
  if (initScript) await context.addInitScript(initScript.script, initScript.arg);
  const page = await context.newPage();
  const person = new Person(context, page, name);
  await page.goto("/");
  await page.locator("#name-dialog[open]").waitFor();
  await page.locator("#name-input").fill(name);
  if (accessKey !== undefined) {
    await page.locator("#key-input:visible").fill(accessKey);
  }
  await page.locator("#name-input").press("Enter");
  await person.waitConnected();
  return person;
}

// Puts an image made on a canvas in the page onto the message box, pasted or dropped.
export async function putImage(person, how, { width = 160, height = 120, name = "" } = {}) {
  await person.page.evaluate(async ({ how, width, height, name }) => {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext("2d");
    g.fillStyle = "#dbe9d4";
    g.fillRect(0, 0, width, height);
    g.fillStyle = "#5b8c51";
    g.fillRect(width * 0.1, height * 0.15, width * 0.35, height * 0.7);
    g.fillStyle = "#c96d4a";
    g.fillRect(width * 0.55, height * 0.15, width * 0.35, height * 0.32);
    g.fillStyle = "#e3b33c";
    g.beginPath();
    g.arc(width * 0.72, height * 0.7, Math.min(width, height) * 0.13, 0, Math.PI * 2);
    g.fill();
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
    const transfer = new DataTransfer();
    transfer.items.add(new File([blob], name || "image.png", { type: "image/png" }));
    const target = document.getElementById("text");
    if (how === "paste") {
      target.dispatchEvent(new ClipboardEvent("paste", { clipboardData: transfer, bubbles: true, cancelable: true }));
    } else {
      for (const type of ["dragenter", "dragover", "drop"]) {
        target.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }
    }
  }, { how, width, height, name });
}
