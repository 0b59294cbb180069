// Message text drawn as Markdown: what it may show, and what no message can make the page do.
import assert from "node:assert/strict";
import http from "node:http";
import { after, afterEach, before, describe, test } from "node:test";

import { putImage } from "./lib/browser.mjs";
import { startRoom } from "./lib/room.mjs";

const GROUP = "group";
const TEST_TIMEOUT_MS = 45_000;

let counter = 0;
// A marker unique to one message, since all of them share one server and its history.
const unique = (text) => `${text} m${++counter}${Math.random().toString(36).slice(2, 6)}`;

// Another origin on this machine, standing for any site a message might make the page reach.
async function startElsewhere() {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    response.writeHead(200, { "Content-Type": "image/png" }).end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// What a message's bubble holds that Markdown cannot make: elements and attributes outside the
// allow-list (besides the page's own code blocks and table scrollers), live links that are not
// http, https or mailto or open in place, images not from /uploads/, and anything drawn outside
// the bubble or taken out of the flow.
function bubbleFaults(message) {
  const TAGS = new Set(["P", "BR", "STRONG", "EM", "S", "CODE", "PRE", "BLOCKQUOTE", "UL", "OL", "LI", "HR",
    "H1", "H2", "H3", "H4", "H5", "H6", "A", "IMG", "TABLE", "THEAD", "TBODY", "TR", "TH", "TD"]);
  const ATTRIBUTES = { A: ["href", "target", "rel", "title"], IMG: ["src", "alt", "title", "decoding"], OL: ["start"], TH: ["align"], TD: ["align"] };
  const faults = [];
  const bubble = message.querySelector(".bubble");
  const text = bubble.querySelector(".text");
  const frame = bubble.getBoundingClientRect();
  const pane = message.closest(".pane").getBoundingClientRect();
  if (frame.left < pane.left - 1 || frame.right > pane.right + 1) faults.push(`bubble wider than its pane (${frame.width} > ${pane.width})`);
  for (const node of text.querySelectorAll("*")) {
    const name = node.tagName;
    const own = (name === "DIV" && /^(code-block|table-scroll)$/.test(node.className)) ||
      (name === "BUTTON" && node.className === "copy" && node.parentElement.className === "code-block");
    if (!own && !TAGS.has(name)) faults.push(`element ${name}`);
    for (const { name: attribute, value } of node.attributes) {
      const allowed = own ? ["class", "type", "aria-label"] : ATTRIBUTES[name] || [];
      if (!allowed.includes(attribute)) faults.push(`${name} ${attribute}="${value}"`);
    }
    if (name === "A" && node.hasAttribute("href")) {
      if (!/^(https?|mailto):/.test(node.getAttribute("href"))) faults.push(`link to ${node.getAttribute("href")}`);
      if (node.target !== "_blank" || node.rel !== "noopener noreferrer") faults.push(`link ${node.href} opens in place`);
    }
    if (name === "IMG" && !/^\/uploads\/[A-Za-z0-9][A-Za-z0-9._-]*$/.test(node.getAttribute("src") || "")) faults.push(`image from ${node.getAttribute("src")}`);
    const position = getComputedStyle(node).position;
    if (position !== "static" && position !== "relative" && !own) faults.push(`${name} positioned ${position}`);
    // What a scroller holds may reach past it; the scroller itself may not.
    const scroller = node.parentElement.closest(".table-scroll, pre");
    if (scroller && text.contains(scroller)) continue;
    const box = node.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) continue;
    if (box.left < frame.left - 1 || box.right > frame.right + 1 || box.top < frame.top - 1 || box.bottom > frame.bottom + 1) {
      faults.push(`${name} drawn outside the bubble`);
    }
  }
  return faults;
}

async function post(server, from, text) {
  const response = await fetch(`${server.baseURL}/api/send`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ from, text }),
  });
  assert.equal(response.status, 200);
}

describe("Markdown in messages", { timeout: 240_000 }, () => {
  let room;
  let gateways;
  let server;
  let elsewhere;
  let browser;

  const person = (name, options) => room.people.join(name, options);

  before(async () => {
    room = await startRoom();
    ({ gateways, server, browser } = room);
    elsewhere = await startElsewhere();
  });

  afterEach(async () => {
    await room.people.leave();
  });

  after(async () => {
    await elsewhere?.close();
    await room?.close();
  });

  test("lists, emphasis, code, tables and fenced blocks render, and Copy puts the block on the clipboard", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice");
    const bob = await person("bob", { permissions: ["clipboard-read", "clipboard-write"] });
    const marker = unique("Plan for");
    const code = 'echo "done" && ls -la\n  indented <b>kept</b>';
    await alice.say([
      `${marker} **Saturday** and *maybe* ~~Sunday~~:`,
      "- buy `flour`",
      "- bake",
      "",
      "| item | qty |",
      "|:-----|----:|",
      "| eggs | 6 |",
      "",
      "```sh",
      code,
      "```",
    ].join("\n"));

    const message = bob.message(GROUP, marker);
    await message.waitFor();
    const text = message.locator(".text");
    assert.equal(await text.locator("p strong").textContent(), "Saturday");
    assert.equal(await text.locator("p em").textContent(), "maybe");
    assert.equal(await text.locator("p s").textContent(), "Sunday");
    assert.deepEqual(await text.locator("ul > li").allTextContents(), ["buy flour", "bake"]);
    assert.equal(await text.locator("ul > li code").textContent(), "flour");
    assert.deepEqual(await text.locator(".table-scroll > table th").allTextContents(), ["item", "qty"]);
    assert.deepEqual(await text.locator(".table-scroll > table td").allTextContents(), ["eggs", "6"]);
    assert.deepEqual(await text.locator("td").evaluateAll((cells) => cells.map((cell) => cell.align)), ["left", "right"]);
    const block = text.locator(".code-block");
    assert.equal(await block.locator("pre > code").textContent(), `${code}\n`);
    assert.equal(await block.locator("pre").evaluate((pre) => getComputedStyle(pre).fontFamily.includes("monospace")), true);
    assert.deepEqual(await message.evaluate(bubbleFaults), []);

    await block.locator("button.copy").click();
    await block.locator("button.copy", { hasText: "Copied" }).waitFor();
    assert.equal(await bob.page.evaluate(() => navigator.clipboard.readText()), code);
  });

  test("Copy works without the clipboard API, as on a page served over plain HTTP to another machine", { timeout: TEST_TIMEOUT_MS }, async () => {
    const bob = await person("bob", { permissions: ["clipboard-read", "clipboard-write"] });
    const reader = await bob.context.newPage();
    await bob.page.addInitScript(() => { Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined }); });
    await bob.page.reload();
    await bob.waitConnected();
    assert.equal(await bob.page.evaluate(() => navigator.clipboard), undefined);

    const marker = unique("snippet");
    await post(server, "alice", `${marker}\n\n\`\`\`\nmake -j8 && ctest\n\`\`\``);
    const block = bob.message(GROUP, marker).locator(".code-block");
    await block.locator("button.copy").click();
    await block.locator("button.copy", { hasText: "Copied" }).waitFor();
    await reader.goto(server.baseURL);
    assert.equal(await reader.evaluate(() => navigator.clipboard.readText()), "make -j8 && ctest");
  });

  test("links are live only for http, https and mailto, and open in a new tab", { timeout: TEST_TIMEOUT_MS }, async () => {
    const cases = [
      { text: "see https://example.test/a?b=1&c=2 now", links: ["https://example.test/a?b=1&c=2"], shown: "see https://example.test/a?b=1&c=2 now" },
      { text: "[the docs](http://example.test/docs \"Docs\")", links: ["http://example.test/docs"], shown: "the docs" },
      { text: "write to <mailto:pat@example.test> or pat@example.test", links: ["mailto:pat@example.test", "mailto:pat@example.test"] },
      { text: "<https://example.test/x>", links: ["https://example.test/x"] },
      { text: "[ftp](ftp://example.test/file) and ftp://example.test/file", links: [], shown: "ftp and ftp://example.test/file" },
      { text: "[relative](/api/stop) [anchor](#top) [tel](tel:123)", links: [], shown: "relative anchor tel" },
      { text: "[x](javascript:alert(1))", links: [], shown: "[x](javascript:alert(1))" },
      { text: "[tab](java&#x09;script:alert(1))", links: [] },
      { text: "[png](data:image/png;base64,iVBORw0KGgo=)", links: [], shown: "png" },
      { text: "[x](vbscript:msgbox) [y](file:///etc/passwd)", links: [] },
    ];
    // Live, not from the history: a replayed message keeps only its first line.
    const bob = await person("bob");
    for (const each of cases) each.marker = unique("links");
    for (const { marker, text } of cases) await post(server, "alice", `${marker}\n\n${text}`);
    for (const { marker, text, links, shown } of cases) {
      const message = bob.message(GROUP, marker);
      await message.waitFor();
      const anchors = message.locator(".text a");
      assert.deepEqual(await anchors.evaluateAll((list) => list.map((a) => a.getAttribute("href"))), links, text);
      assert.deepEqual(await anchors.evaluateAll((list) => list.map((a) => `${a.target} ${a.rel}`)), links.map(() => "_blank noopener noreferrer"), text);
      if (shown !== undefined) assert.equal(await message.locator(".text p").last().textContent(), shown, text);
      assert.deepEqual(await message.evaluate(bubbleFaults), [], text);
    }
  });

  test("images from our uploads show inline, and a replayed image note keeps its Markdown caption", { timeout: TEST_TIMEOUT_MS }, async () => {
    const alice = await person("alice");
    const bob = await person("bob");
    await putImage(alice, "paste", { width: 160, height: 120 });
    await alice.page.locator(".chip.done").waitFor();
    const marker = unique("bed");
    await alice.say(`**Green** is the south ${marker}`);
    const attached = bob.message(GROUP, marker);
    await attached.locator(".image img").waitFor();
    const src = await attached.locator(".image img").getAttribute("src");
    assert.equal(await attached.locator(".text strong").textContent(), "Green");

    await bob.page.reload();
    await bob.waitConnected();
    const replayed = bob.message(GROUP, marker);
    await replayed.locator(".image img").waitFor();
    assert.equal(await replayed.locator(".image img").getAttribute("src"), src);
    assert.equal(await replayed.locator(".text").textContent(), `Green is the south ${marker}`);
    assert.equal(await replayed.locator(".text strong").textContent(), "Green");

    const inline = unique("inline");
    await alice.say(`${inline} ![the plan](${src}) and ![away](${elsewhere.origin}/plan.png)`);
    const message = bob.message(GROUP, inline);
    const image = message.locator(".text img");
    await image.waitFor();
    assert.equal(await image.count(), 1);
    assert.equal(await image.getAttribute("src"), src);
    assert.equal(await image.getAttribute("alt"), "the plan");
    await bob.page.waitForFunction((img) => img.complete && img.naturalWidth === 160, await image.elementHandle());
    assert.equal(await message.locator(".text a").getAttribute("href"), `${elsewhere.origin}/plan.png`);
    assert.deepEqual(await message.evaluate(bubbleFaults), []);
    await image.click();
    await bob.page.locator("#lightbox:not([hidden])").waitFor();
    assert.equal(await bob.page.locator("#lightbox img").getAttribute("src"), src);
    assert.deepEqual(elsewhere.requests, []);
  });

  const layouts = [
    { name: "a wide window in light mode", viewport: { width: 1100, height: 720 }, colorScheme: "light" },
    { name: "a phone in dark mode", viewport: { width: 390, height: 780 }, colorScheme: "dark" },
  ];
  for (const { name, viewport, colorScheme } of layouts) {
    test(`on ${name} a wide table scrolls inside its bubble and long words and code stay in it`, { timeout: TEST_TIMEOUT_MS }, async () => {
      const bob = await person("bob", { viewport, colorScheme });
      const marker = unique("layout");
      const word = "Pneumonoultramicroscopicsilicovolcanoconiosis";
      const columns = Array.from({ length: 8 }, (_, i) => `${word}${i}`);
      await post(server, "alice", [
        marker,
        "",
        `| ${columns.join(" | ")} |`,
        `|${columns.map(() => "---").join("|")}|`,
        `| ${columns.join(" | ")} |`,
        "",
        word.repeat(6),
        "",
        "```",
        `${word.repeat(4)} ${"x ".repeat(200)}`,
        "```",
      ].join("\n"));
      const message = bob.message(GROUP, marker);
      await message.waitFor();
      assert.deepEqual(await message.evaluate(bubbleFaults), []);
      const scrolls = (selector) => message.locator(selector).evaluate((node) => node.scrollWidth > node.clientWidth && getComputedStyle(node).overflowX === "auto");
      assert.equal(await scrolls(".table-scroll"), true);
      assert.equal(await scrolls(".code-block pre"), true);
      // Text in a bubble takes the bubble's colour, so it reads in either scheme.
      const colours = await message.evaluate((node) => [".bubble", ".text p", ".text td", ".text pre"].map((selector) => getComputedStyle(node.querySelector(selector)).color));
      assert.equal(new Set(colours).size, 1, colours.join(", "));
    });
  }

  test("a text too long to parse at once is drawn as plain text", { timeout: TEST_TIMEOUT_MS }, async () => {
    const bob = await person("bob");
    const marker = unique("long");
    const text = `${marker} ${"**bold** [x](https://example.test/) ".repeat(2_000)}`;
    assert.ok(text.length > 64 * 1024);
    await post(server, "alice", text);
    const body = bob.message(GROUP, marker).locator(".text");
    await body.waitFor();
    assert.equal(await body.evaluate((node) => node.classList.contains("md")), false);
    assert.equal(await body.locator("strong").count(), 0);
    assert.equal(await body.textContent(), text);
  });

  test("hostile messages run nothing, load nothing from elsewhere and stay inside their bubble", { timeout: 60_000 }, async () => {
    const away = elsewhere.origin;
    const cases = [
      { text: `<img src=x onerror="window.__pwned='img'">`, shown: `<img src=x onerror="window.__pwned='img'">` },
      { text: `<script>window.__pwned = "script"</script>`, shown: `<script>window.__pwned = "script"</script>` },
      // Raw HTML is text, and the addresses in it are links like any other (never loaded).
      { text: `<svg onload="window.__pwned='svg'"></svg><iframe src="${away}/frame"></iframe><object data="${away}/object"></object>`, links: [`${away}/frame`, `${away}/object`] },
      { text: `<form id="app" action="${away}/form"><input name="text"></form><style>body{display:none}</style>`, links: [`${away}/form`] },
      { text: `<div style="position:fixed;inset:0;background:red" class="msg" id="composer">cover</div>` },
      { text: `[x](javascript:alert(1)) [y](JaVaScRiPt:window.__pwned=1) [z]( javascript:alert(2) )` },
      { text: `[page](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==) [img](data:image/svg+xml,<svg onload=alert(1)>)` },
      { text: `![tracker](${away}/pixel.png) ![](${away}/blank.png) ![rel](//127.0.0.1:${new URL(away).port}/rel.png)`, links: [`${away}/pixel.png`, `${away}/blank.png`], shown: `tracker ${away}/blank.png rel` },
      { text: `![ref][pixel]\n\n[pixel]: ${away}/reference.png`, links: [`${away}/reference.png`], shown: "ref" },
      { text: `[![inside](${away}/linked.png)](https://example.test/)`, links: ["https://example.test/"], shown: "inside" },
      { text: `![up](/uploads/../index.html) ![q](/uploads/x.png?y=1) ![js](javascript:alert(1))`, shown: "up q ![js](javascript:alert(1))" },
      { text: `<https://example.test/"onmouseover="window.__pwned='auto'"> https://example.test/'><img src=x onerror=alert(1)>`,
        links: ["https://example.test/%22onmouseover=%22window.__pwned='auto'%22", "https://example.test/"] },
      { text: `| a | b |\n|---|---|\n| <img src=x onerror=alert(1)> | [c](javascript:alert(1)) |` },
      { text: "*[".repeat(10_000), slow: true },
      { text: "[".repeat(10_000) + "x" + "](y)".repeat(10_000), slow: true },
      { text: "> ".repeat(10_000) + "deep", slow: true },
      { text: "- ".repeat(10_000) + "deep", slow: true },
      { text: "1. > * ".repeat(3_000) + "deep", slow: true },
      { text: "**_".repeat(5_000) + "x" + "_**".repeat(5_000), slow: true },
    ];
    const bob = await person("bob");
    await bob.page.evaluate(() => { delete window.__pwned; });
    for (const each of cases) {
      each.marker = unique("hostile");
      const started = Date.now();
      await post(server, "mallory", `${each.marker}\n\n${each.text}`);
      await bob.message(GROUP, each.marker).waitFor();
      each.took = Date.now() - started;
    }
    for (const { marker, text, shown, links = [], slow, took } of cases) {
      const label = text.slice(0, 60);
      const message = bob.message(GROUP, marker);
      assert.deepEqual(await message.evaluate(bubbleFaults), [], label);
      if (shown) assert.equal(await message.locator(".text p").last().textContent(), shown, label);
      const hrefs = await message.locator(".text a[href]").evaluateAll((list) => list.map((a) => a.getAttribute("href")));
      assert.deepEqual(hrefs, links, label);
      if (slow) assert.ok(took < 3000, `${label}: drawn after ${took} ms`);
    }
    // Nothing ran (not even on hover), nothing of the page was replaced, and nothing was asked
    // of another origin.
    for (const { marker } of cases.filter((each) => !each.slow)) await bob.message(GROUP, marker).locator(".text").hover();
    assert.equal(await bob.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await bob.page.evaluate(() => document.querySelectorAll("#app, #composer, [name=text]").length), 2);
    const drawn = bob.pane(GROUP).locator(".msg", { hasText: "hostile" });
    assert.equal(await drawn.count(), cases.length);
    assert.equal(await drawn.locator(".text :is(img, iframe, object, svg, form, style, script)").count(), 0);
    await bob.page.waitForTimeout(300);
    assert.deepEqual(elsewhere.requests, []);
    assert.deepEqual(bob.requests.filter((url) => /^(https?|wss?):/.test(url) && !url.startsWith(server.baseURL)), []);
  });
});
