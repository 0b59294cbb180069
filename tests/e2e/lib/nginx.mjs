// Debian's nginx as the deployment runs it, in front of a test server: the configuration is the
// shipped deploy/nginx.conf with only its ports, its certificate and its upstream put in, so what
// the tests pass through is the file a deployment installs. It runs as the test's own user, from
// a temporary directory holding its configuration, certificate, pid file and temporary files, on
// free loopback ports, apart from any nginx service of the machine.
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { deployedNginxConfig, findNginx } from "./config.mjs";
import { freePort } from "./server.mjs";

const START_DEADLINE_MS = 10_000;
const STOP_DEADLINE_MS = 5_000;

const live = new Set();
process.on("exit", () => {
  // The master ends its workers on SIGTERM; a SIGKILL would leave them serving.
  for (const child of live) child.kill("SIGTERM");
});

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: "127.0.0.1" });
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}

function openssl(args, input) {
  return execFileSync("openssl", args, { input, stdio: ["pipe", "pipe", "pipe"] });
}

// A self-signed certificate for the addresses the tests use, and the base64 SHA-256 of its
// public key, which Chromium is told to accept for this key alone.
function makeCertificate(dir) {
  const certificate = path.join(dir, "cert.pem");
  const key = path.join(dir, "key.pem");
  openssl([
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", certificate, "-days", "2", "-subj", "/CN=localhost",
    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
  ]);
  const publicKey = openssl(["x509", "-in", certificate, "-noout", "-pubkey"]);
  const der = openssl(["pkey", "-pubin", "-outform", "der"], publicKey);
  const spkiHash = openssl(["dgst", "-sha256", "-binary"], der).toString("base64");
  return { certificate, key, spkiHash };
}

// Each edit must find its text: a shipped file that no longer has it fails here, rather than
// being tested with the deployment's ports or paths left in.
function replaceEach(text, edits) {
  for (const [from, to] of edits) {
    if (!text.includes(from)) throw new Error(`deploy/nginx.conf no longer has ${JSON.stringify(from)}`);
    text = text.split(from).join(to);
  }
  return text;
}

export function testConfig(deployed, { dir, httpsPort, httpPort, upstreamPort, certificate, key }) {
  const site = replaceEach(deployed, [
    ["listen 80;", `listen 127.0.0.1:${httpPort};`],
    ["listen [::]:80;", ""],
    ["listen 443 ssl http2;", `listen 127.0.0.1:${httpsPort} ssl http2;`],
    ["listen [::]:443 ssl http2;", ""],
    ["/etc/letsencrypt/live/chat.example.org/fullchain.pem", certificate],
    ["/etc/letsencrypt/live/chat.example.org/privkey.pem", key],
    ["/var/www/letsencrypt", path.join(dir, "acme")],
    ["http://127.0.0.1:7777", `http://127.0.0.1:${upstreamPort}`],
  ]);
  const temp = (name) => path.join(dir, name);
  // Under root the workers would otherwise run as nobody, who cannot enter the private
  // directory; for anyone else nginx keeps its own user and this line is left out.
  const user = process.getuid?.() === 0 ? "user root;\n" : "";
  return `${user}worker_processes 1;
events { worker_connections 256; }
http {
    access_log ${temp("access.log")};
    client_body_temp_path ${temp("client_body")};
    proxy_temp_path ${temp("proxy")};
    fastcgi_temp_path ${temp("fastcgi")};
    uwsgi_temp_path ${temp("uwsgi")};
    scgi_temp_path ${temp("scgi")};

${site}
}
`;
}

export class NginxProxy {
  constructor({ upstreamPort }) {
    this.upstreamPort = upstreamPort;
    this.dir = null;
    this.child = null;
    this.log = "";
    this.httpsPort = 0;
    this.httpPort = 0;
    this.certificatePem = "";
    this.spkiHash = "";
  }

  get baseURL() { return `https://127.0.0.1:${this.httpsPort}`; }
  get plainURL() { return `http://127.0.0.1:${this.httpPort}`; }

  async start() {
    this.dir = await mkdtemp(path.join(os.tmpdir(), "palaverly-nginx-"));
    const { certificate, key, spkiHash } = makeCertificate(this.dir);
    this.certificatePem = await readFile(certificate, "utf8");
    this.spkiHash = spkiHash;
    this.httpsPort = await freePort();
    this.httpPort = await freePort();
    const config = testConfig(await readFile(deployedNginxConfig, "utf8"), {
      dir: this.dir, httpsPort: this.httpsPort, httpPort: this.httpPort, upstreamPort: this.upstreamPort, certificate, key,
    });
    const configFile = path.join(this.dir, "nginx.conf");
    await writeFile(configFile, config);
    // -e: the log nginx opens before it has read the configuration, which is otherwise the
    // system's, unwritable to a user.
    const child = spawn(findNginx(), [
      "-e", "stderr", "-p", `${this.dir}/`, "-c", configFile,
      "-g", `daemon off; pid ${path.join(this.dir, "nginx.pid")}; error_log stderr;`,
    ], { stdio: ["ignore", "ignore", "pipe"] });
    this.child = child;
    live.add(child);
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => { this.log += chunk; });
    child.exited = once(child, "exit").then(() => live.delete(child));
    const deadline = Date.now() + START_DEADLINE_MS;
    for (;;) {
      if (child.exitCode !== null || child.signalCode !== null) throw new Error(`nginx exited at start-up:\n${this.log}`);
      if (await accepts(this.httpsPort) && await accepts(this.httpPort)) return;
      if (Date.now() > deadline) throw new Error(`nginx did not listen on ${this.httpsPort}:\n${this.log}`);
      await delay(50);
    }
  }

  // One request to nginx, trusting only the test certificate. `localAddress` picks the
  // loopback address the request comes from, which nginx forwards as the client's.
  request(url, { method = "GET", headers = {}, body, localAddress } = {}) {
    return new Promise((resolve, reject) => {
      const target = new URL(url, this.baseURL);
      const client = target.protocol === "https:" ? https : http;
      const request = client.request(target, { method, headers, localAddress, ca: this.certificatePem }, (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => {
          const bytes = Buffer.concat(chunks);
          resolve({ status: response.statusCode, headers: response.headers, bytes, text: bytes.toString("utf8") });
        });
        response.on("error", reject);
      });
      request.on("error", reject);
      request.end(body);
    });
  }

  // A WebSocket handshake: the status nginx answers with, 101 when the server took the upgrade.
  handshake(pathAndQuery, headers = {}) {
    return new Promise((resolve, reject) => {
      const request = https.request(new URL(pathAndQuery, this.baseURL), {
        ca: this.certificatePem,
        headers: {
          Connection: "Upgrade",
          Upgrade: "websocket",
          "Sec-WebSocket-Version": "13",
          "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
          ...headers,
        },
      });
      request.on("upgrade", (response, socket) => {
        socket.destroy();
        resolve({ status: response.statusCode, text: "" });
      });
      request.on("response", (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => { text += chunk; });
        response.on("end", () => resolve({ status: response.statusCode, text }));
      });
      request.on("error", reject);
      request.end();
    });
  }

  async dispose() {
    const child = this.child;
    this.child = null;
    if (child && child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), STOP_DEADLINE_MS);
      await child.exited;
      clearTimeout(timer);
    }
    if (this.dir) await rm(this.dir, { recursive: true, force: true });
    this.dir = null;
  }
}
