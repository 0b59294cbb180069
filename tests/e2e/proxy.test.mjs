// The deployment's road: Debian's nginx with deploy/nginx.conf and a test certificate in front of
// the real server, which has an access key. Everything goes through nginx over https and wss.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, afterEach, before, describe, test } from "node:test";

import { launchBrowser, putImage } from "./lib/browser.mjs";
import { startFakeGateways } from "./lib/fake_gateway.mjs";
import { NginxProxy } from "./lib/nginx.mjs";
import { People } from "./lib/room.mjs";
import { Server } from "./lib/server.mjs";

const KEY = "correct horse battery staple";
const TEST_TIMEOUT_MS = 45_000;
const LOG_WAIT_MS = 5_000;

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let counter = 0;
const unique = (text) => `${text} #${++counter}${Math.random().toString(36).slice(2, 6)}`;

function multipart(fileName, content) {
  const boundary = `----palaverly${randomBytes(8).toString("hex")}`;
  const head = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${fileName}"\r\n` +
    "Content-Type: image/png\r\n\r\n";
  return {
    contentType: `multipart/form-data; boundary=${boundary}`,
    body: Buffer.concat([Buffer.from(head), content, Buffer.from(`\r\n--${boundary}--\r\n`)]),
  };
}

describe("behind nginx over TLS", { timeout: 180_000 }, () => {
  let gateways;
  let server;
  let proxy;
  let browser;
  let people;
  let cookie = "";

  const bearer = { Authorization: `Bearer ${KEY}` };

  const waitForLog = async (pattern) => {
    const deadline = Date.now() + LOG_WAIT_MS;
    while (!pattern.test(server.log)) {
      if (Date.now() > deadline) assert.fail(`no line ${pattern} in the server log:\n${server.log}`);
      await delay(50);
    }
  };

  before(async () => {
    gateways = await startFakeGateways();
    server = new Server({ environment: { ...gateways.environment, PALAVERLY_ACCESS_KEY: KEY } });
    await server.start();
    proxy = new NginxProxy({ upstreamPort: server.port });
    await proxy.start();
    browser = await launchBrowser({ args: [`--ignore-certificate-errors-spki-list=${proxy.spkiHash}`] });

    const login = await proxy.request("/api/login", { method: "POST", body: JSON.stringify({ key: KEY }) });
    assert.equal(login.status, 200, login.text);
    cookie = login.headers["set-cookie"][0];
    people = new People(browser, proxy.baseURL);
  });

  afterEach(async () => {
    await people.leave();
  });

  after(async () => {
    await browser?.close();
    await proxy?.dispose();
    await server?.dispose();
    await gateways?.close();
  });

  test("plain http is redirected to https, path and query kept", async () => {
    const response = await proxy.request(`${proxy.plainURL}/some/room?user=alice`);
    assert.equal(response.status, 301);
    assert.equal(response.headers.location, "https://127.0.0.1/some/room?user=alice");
  });

  test("the login's cookie is Secure over https and opens the API, which is closed without it", async () => {
    assert.match(cookie, /^palaverly_session=[^;]+; /);
    const attributes = cookie.split(/;\s*/).slice(1);
    for (const attribute of ["Secure", "HttpOnly", "SameSite=Strict", "Path=/"]) assert.ok(attributes.includes(attribute), cookie);

    const session = cookie.split(";")[0];
    const opened = await proxy.request("/api/agents", { headers: { Cookie: session } });
    assert.equal(opened.status, 200, opened.text);
    assert.equal(JSON.parse(opened.text).length, 3);

    const closed = await proxy.request("/api/agents");
    assert.equal(closed.status, 401);
    assert.equal(closed.text, "access key required\n");
    // The page itself stays open to everyone.
    assert.equal((await proxy.request("/")).status, 200);
  });

  // Each from a loopback address of its own, which nginx sees as the client's: 127.0.0.1 is nginx
  // itself to the server, so a line with the case's address shows nginx forwarded it.
  const wrongKeys = [
    {
      name: "a login",
      from: "127.0.0.2",
      request: { method: "POST", body: JSON.stringify({ key: "guess" }) },
      path: "/api/login",
      line: /login refused for 127\.0\.0\.2: wrong key\n/,
    },
    {
      name: "a bearer key under a client's own X-Forwarded-For",
      from: "127.0.0.3",
      request: { headers: { Authorization: "Bearer guess", "X-Forwarded-For": "203.0.113.5" } },
      path: "/api/agents",
      line: /login refused for 127\.0\.0\.3: wrong key \(Authorization header\)\n/,
    },
  ];
  for (const { name, from, request, path, line } of wrongKeys) {
    test(`a wrong key in ${name} is refused and logged with the address nginx saw`, async () => {
      const response = await proxy.request(path, { ...request, localAddress: from });
      assert.equal(response.status, 401);
      assert.equal(response.text, "wrong access key\n");
      await waitForLog(line);
      assert.doesNotMatch(server.log, /203\.0\.113\.5/);
    });
  }

  test("a script sends with a bearer key", async () => {
    const text = unique("the deploy went out");
    const response = await proxy.request("/api/send", {
      method: "POST",
      headers: { ...bearer, "Content-Type": "application/json" },
      body: JSON.stringify({ from: "deploybot", text }),
    });
    assert.equal(response.status, 200, response.text);
    assert.deepEqual(JSON.parse(response.text), { status: "ok" });
    assert.match(await server.chatLog(), new RegExp(`\\] \\[deploybot\\] ${text}\\n`));
  });

  // Past nginx's memory buffer for a body, so its temporary file is written and read back.
  test("an upload passes whole and is served back; one past the limit is refused in plain text", async () => {
    // Only an image of the type its name says is stored: a PNG's signature, then any bytes.
    const image = Buffer.concat([Buffer.from("89504e470d0a1a0a", "hex"), randomBytes(1024 * 1024 - 8)]);
    const form = multipart("plan.png", image);
    const stored = await proxy.request("/api/upload", {
      method: "POST",
      headers: { ...bearer, "Content-Type": form.contentType },
      body: form.body,
    });
    assert.equal(stored.status, 200, stored.text);
    const { url } = JSON.parse(stored.text);
    assert.match(url, /^\/uploads\/[0-9a-f-]{36}\.png$/);
    const served = await proxy.request(url, { headers: bearer });
    assert.equal(served.status, 200);
    assert.ok(served.bytes.equals(image), "the image came back changed");

    const huge = multipart("huge.png", Buffer.alloc(10 * 1024 * 1024, 0x61));
    const refused = await proxy.request("/api/upload", {
      method: "POST",
      headers: { ...bearer, "Content-Type": huge.contentType },
      body: huge.body,
    });
    assert.equal(refused.status, 413);
    assert.match(refused.headers["content-type"], /^text\/plain/);
    assert.equal(refused.text, "file too large: at most 10 MiB\n");
  });

  const handshakes = [
    { name: "without the key, refused before the upgrade", withCookie: false, origin: "page", status: 401 },
    { name: "with the cookie from the page's own origin, upgraded", withCookie: true, origin: "page", status: 101 },
    { name: "with the cookie from another origin, refused", withCookie: true, origin: "https://elsewhere.example", status: 403 },
  ];
  for (const { name, withCookie, origin, status } of handshakes) {
    test(`the WebSocket over wss: ${name}`, async () => {
      const headers = { Origin: origin === "page" ? proxy.baseURL : origin };
      if (withCookie) headers.Cookie = cookie.split(";")[0];
      const answer = await proxy.handshake("/ws?user=probe", headers);
      assert.equal(answer.status, status, answer.text);
    });
  }

  test("two pages logged in with the key see each other's messages and images over wss", { timeout: TEST_TIMEOUT_MS }, async () => {
    const person = (name) => people.join(name, { accessKey: KEY });
    const alice = await person("alice");
    const bob = await person("bob");
    for (const each of [alice, bob]) {
      assert.ok(each.sockets.length > 0 && each.sockets.every((url) => url.startsWith(`wss://127.0.0.1:${proxy.httpsPort}/ws?`)), each.sockets.join(", "));
    }

    const hello = unique("hello through the proxy");
    await alice.say(hello);
    await bob.message("group", hello).waitFor();
    const answer = unique("loud and clear");
    await bob.say(answer);
    await alice.message("group", answer).waitFor();

    await putImage(alice, "paste", { width: 160, height: 120 });
    await alice.page.locator(".chip.done").waitFor();
    const caption = unique("the floor plan");
    await alice.say(caption);
    const image = bob.message("group", caption).locator("img");
    await image.waitFor();
    await bob.page.waitForFunction((img) => img.complete && img.naturalWidth === 160, await image.elementHandle());
  });
});
