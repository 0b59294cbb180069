// The reference peer of the benchmarks: the chat room's WebSocket subset on Bun's own server.
// A page joins on /ws?user=NAME, is sent the messages of the last 100 chat.log lines, and every
// frame it sends is stamped, appended to chat.log and published to every page.
import { openSync, writeSync, readSync, closeSync, fstatSync } from "node:fs";

const port = Number(process.env.PORT || 7778);
const logPath = "chat.log";
const historyLines = 100;
const logFd = openSync(logPath, "a", 0o644);

function pad(n) {
  return n < 10 ? "0" + n : String(n);
}

function timestampNow() {
  const d = new Date();
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

function parseLogLine(line) {
  if (line.length < 24 || line[0] !== "[") return null;
  const stampEnd = line.indexOf("] [", 1);
  if (stampEnd < 0) return null;
  const rest = line.slice(stampEnd + 3);
  const userEnd = rest.indexOf("] ");
  if (userEnd < 0) return null;
  return { timestamp: line.slice(1, stampEnd), user: rest.slice(0, userEnd), text: rest.slice(userEnd + 2) };
}

// The last lines of the log, found the way a small server does: by reading the file from its
// start, keeping only the tail, so the cost grows with the log (memory does not).
function lastLogLines(count) {
  let fd;
  try {
    fd = openSync(logPath, "r");
  } catch {
    return [];
  }
  const chunk = Buffer.allocUnsafe(4 << 20);
  let tail = Buffer.alloc(0);
  try {
    const size = fstatSync(fd).size;
    let offset = 0;
    while (offset < size) {
      const got = readSync(fd, chunk, 0, chunk.length, offset);
      if (got <= 0) break;
      offset += got;
      const joined = Buffer.concat([tail, chunk.subarray(0, got)]);
      // Keep from the line feed before the last `count` + 1 lines.
      let at = joined.length;
      for (let i = 0; i <= count && at > 0; i++) at = joined.lastIndexOf(10, at - 1);
      tail = at > 0 ? Buffer.from(joined.subarray(at + 1)) : joined;
    }
  } finally {
    closeSync(fd);
  }
  const lines = tail.toString("utf8").split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();
  return lines.slice(-count).map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l));
}

function encode(message) {
  const out = { timestamp: message.timestamp, user: message.user, text: message.text };
  for (const key of ["to", "room", "kind", "image_url"]) if (message[key]) out[key] = message[key];
  return JSON.stringify(out);
}

function messageFromFrame(data, user) {
  let body;
  try {
    body = JSON.parse(typeof data === "string" ? data : new TextDecoder().decode(data));
  } catch {
    return null;
  }
  if (body === null || typeof body !== "object" || Array.isArray(body)) return null;
  const field = (name) => (typeof body[name] === "string" ? body[name] : "");
  const text = field("text");
  const imageURL = field("image_url");
  if (!text && !imageURL) return null;
  return {
    timestamp: timestampNow(),
    user,
    text,
    to: field("to"),
    room: field("room") || "group",
    image_url: imageURL,
  };
}

function logLine(message) {
  const field = (s) => s.replaceAll("\n", "\n ");
  let line = `[${message.timestamp}] [${field(message.user)}] ${field(message.text)}`;
  if (message.image_url) line += ` [image: ${field(message.image_url)}]`;
  return line + "\n";
}

const server = Bun.serve({
  port,
  hostname: "127.0.0.1",
  fetch(req, server) {
    const url = new URL(req.url);
    if (url.pathname !== "/ws") return new Response("404 page not found", { status: 404 });
    const user = url.searchParams.get("user") || "anon";
    if (server.upgrade(req, { data: { user } })) return undefined;
    return new Response("Bad Request", { status: 400 });
  },
  websocket: {
    idleTimeout: 0,
    maxPayloadLength: 16 * 1024 * 1024,
    // A page that stops reading is dropped past this many queued bytes, as palaverly does.
    backpressureLimit: 4 * 1024 * 1024,
    closeOnBackpressureLimit: true,
    open(ws) {
      ws.cork(() => {
        for (const line of lastLogLines(historyLines)) {
          const message = parseLogLine(line);
          if (message) ws.send(encode(message));
        }
      });
      ws.subscribe("room");
    },
    message(ws, data) {
      const message = messageFromFrame(data, ws.data.user);
      if (!message) return;
      writeSync(logFd, logLine(message));
      server.publish("room", encode(message));
    },
  },
});

console.error(`peer listening on :${server.port}`);
