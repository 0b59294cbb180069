// The real server as a child process in a temporary working directory of its own, holding the
// page, an uploads/ directory and the chat log, on a free loopback port that survives restarts.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { copyFile, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { pageFile, serverBinary } from "./config.mjs";

const START_DEADLINE_MS = 20_000;
const STOP_DEADLINE_MS = 5_000;
const SANITIZER_REPORT = /ERROR: (?:Address|Leak|UndefinedBehavior)Sanitizer|runtime error:/;

const live = new Set();
process.on("exit", () => {
  for (const child of live) child.kill("SIGKILL");
});

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.unref();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: "127.0.0.1" });
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const PORT_TAKEN = /bind: address already in use/;
const PORT_ATTEMPTS = 5;

// The test's environment without the deployment settings a developer may have exported.
function cleanEnvironment() {
  const environment = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (name === "PORT" || name.startsWith("PALAVERLY_")) continue;
    environment[name] = value;
  }
  return environment;
}

export class Server {
  // `chatLog`: the chat log's content before the first start, for tests that need a long past;
  // `files`: more files of the working directory, by name, such as an agents file.
  constructor({ environment = {}, chatLog = "", files = {} } = {}) {
    this.environment = environment;
    this.initialChatLog = chatLog;
    this.initialFiles = files;
    this.dir = null;
    this.port = 0;
    this.child = null;
    this.log = "";
  }

  get baseURL() { return `http://127.0.0.1:${this.port}`; }

  async start() {
    if (!this.dir) {
      this.dir = await mkdtemp(path.join(os.tmpdir(), "palaverly-e2e-"));
      await copyFile(pageFile, path.join(this.dir, "index.html"));
      await mkdir(path.join(this.dir, "uploads"));
      if (this.initialChatLog) await writeFile(path.join(this.dir, "chat.log"), this.initialChatLog);
      for (const [name, content] of Object.entries(this.initialFiles)) await writeFile(path.join(this.dir, name), content);
      // A free port may be taken by someone else (another test file's connections, run beside
      // this one) before the server binds it; the first start then tries another.
      for (let attempt = 1; ; ++attempt) {
        this.port = await freePort();
        try {
          return await this.launch();
        } catch (error) {
          if (attempt >= PORT_ATTEMPTS || !PORT_TAKEN.test(this.log)) throw error;
          this.log = "";
        }
      }
    }
    return this.launch();
  }

  async launch() {
    const child = spawn(serverBinary, [], {
      cwd: this.dir,
      env: { ...cleanEnvironment(), PORT: String(this.port), ...this.environment },
      stdio: ["ignore", "ignore", "pipe"],
    });
    this.child = child;
    live.add(child);
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => { this.log += chunk; });
    child.exited = once(child, "exit").then(([code, signal]) => {
      live.delete(child);
      return { code, signal };
    });
    const deadline = Date.now() + START_DEADLINE_MS;
    for (;;) {
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`palaverly exited at start-up:\n${this.log}`);
      }
      // Whoever answers must be this server, not another that holds the port it failed to bind.
      if ((await accepts(this.port)) && !PORT_TAKEN.test(this.log)) return;
      if (Date.now() > deadline) throw new Error(`palaverly did not listen on ${this.port}:\n${this.log}`);
      await delay(50);
    }
  }

  async stop() {
    const child = this.child;
    if (!child) return;
    this.child = null;
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), STOP_DEADLINE_MS);
      await child.exited;
      clearTimeout(timer);
    }
    if (SANITIZER_REPORT.test(this.log)) throw new Error(`sanitizer report in the server log:\n${this.log}`);
  }

  async restart() {
    await this.stop();
    await this.start();
  }

  chatLog() { return readFile(path.join(this.dir, "chat.log"), "utf8"); }

  async dispose() {
    try {
      await this.stop();
    } finally {
      if (this.dir) await rm(this.dir, { recursive: true, force: true });
      this.dir = null;
    }
  }
}
