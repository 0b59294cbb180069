// Stand-ins for the two machines' chat-completions gateways. Each answers POST
// /v1/chat/completions the way a gateway does; what an agent says is up to the test.
import http from "node:http";

const DIRECT = /^\[palaverly from (.*?) \u2014 reply inline, do not use the message tool\]\n([\s\S]*)$/;
const GROUP = /\n\n\[group message from (.*?)\]\n([\s\S]*)$/;
const AGENTS = ["Zarel", "Ovet", "Ulvo"];

// A direct answer comes after a pause long enough to see the agent thinking.
export const DIRECT_DELAY_MS = 1000;
const GROUP_DELAY_MS = 200;

function promptText(content) {
  if (typeof content === "string") return content;
  if (Array.isArray(content)) return content.filter((part) => part && part.type === "text").map((part) => part.text).join("\n");
  return "";
}

// By default an agent answers what is sent to it directly, and in the group only when named
// by a person: agents' replies relayed to each other end at once, unless `relayed` answers them.
export const defaultReplies = {
  direct: (agent, from, text) => `${agent} here. You asked: ${text}`,
  group: (agent, from, text) => `${agent} on it: ${text}`,
  relayed: () => "_skip",
};

export const defaultDelays = { direct: DIRECT_DELAY_MS, group: GROUP_DELAY_MS };
// A streamed answer: this many characters an event, this many ms apart.
export const defaultStreamPace = { chars: 4, ms: 60 };

// A delay is in ms, or a function of the agent that answers.
export function decidePrompt(agent, prompt, replies, givenDelays = defaultDelays) {
  const delays = Object.fromEntries(Object.entries(givenDelays).map(([kind, value]) => [kind, typeof value === "function" ? value(agent) : value]));
  const direct = DIRECT.exec(prompt);
  if (direct) return { text: replies.direct(agent, direct[1], direct[2]), delay: delays.direct };
  const group = GROUP.exec(prompt);
  if (!group) return { text: "_skip", delay: 0 };
  if (AGENTS.includes(group[1])) {
    const text = replies.relayed(agent, group[1], group[2]);
    return { text, delay: text === "_skip" ? 0 : delays.group };
  }
  if (!group[2].toLowerCase().includes(agent.toLowerCase())) return { text: "_skip", delay: 0 };
  return { text: replies.group(agent, group[1], group[2]), delay: delays.group };
}

// `agentOf(model)` names the agent behind a model id on this machine.
function startGateway(agentOf, owner) {
  const server = http.createServer((request, response) => {
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (chunk) => { body += chunk; });
    request.on("end", () => {
      if (request.method !== "POST" || request.url !== "/v1/chat/completions") {
        response.writeHead(404).end();
        return;
      }
      let agent = "";
      let prompt = "";
      let stream = false;
      try {
        const parsed = JSON.parse(body);
        agent = agentOf(String(parsed.model || ""));
        prompt = promptText(parsed.messages?.[0]?.content);
        stream = parsed.stream === true;
      } catch {
        response.writeHead(400).end("bad json");
        return;
      }
      owner.prompts.push({ agent, prompt });
      const { text, delay } = decidePrompt(agent, prompt, owner.replies, owner.delays);
      let timer = setTimeout(() => {
        owner.timers.delete(timer);
        if (stream) {
          streamAnswer(response, text);
          return;
        }
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify({ choices: [{ message: { role: "assistant", content: text } }] }));
      }, delay);
      owner.timers.add(timer);
      // A streamed request is answered as server-sent events: the text a few characters at a
      // time, at the pace the test sets, then [DONE].
      const streamAnswer = (response, text) => {
        response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
        const pieces = Array.from(text).reduce((all, char, i) => {
          if (i % owner.streamPace.chars === 0) all.push("");
          all[all.length - 1] += char;
          return all;
        }, []);
        const next = () => {
          owner.timers.delete(timer);
          const piece = pieces.shift();
          if (piece === undefined) {
            response.end("data: [DONE]\n\n");
            return;
          }
          response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: piece } }] })}\n\n`);
          timer = setTimeout(next, owner.streamPace.ms);
          owner.timers.add(timer);
        };
        next();
      };
      // A call the server abandons (a stop) closes its connection: nothing is answered then.
      response.on("close", () => {
        clearTimeout(timer);
        owner.timers.delete(timer);
      });
    });
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

export async function startFakeGateways() {
  const owner = { prompts: [], replies: { ...defaultReplies }, delays: { ...defaultDelays }, streamPace: { ...defaultStreamPace }, timers: new Set() };
  const first = await startGateway((model) => (model === "openclaw:ovet" ? "Ovet" : "Zarel"), owner);
  const second = await startGateway(() => "Ulvo", owner);
  return {
    get prompts() { return owner.prompts; },
    setReplies(replies) { owner.replies = { ...defaultReplies, ...replies }; },
    // How long each kind of answer takes, in ms or as a function of the agent; the relayed ones
    // take the group's.
    setDelays(delays) { owner.delays = { ...defaultDelays, ...delays }; },
    setStreamPace(pace) { owner.streamPace = { ...defaultStreamPace, ...pace }; },
    environment: {
      PALAVERLY_HOST1: "homebox",
      PALAVERLY_HOST2: "studio",
      PALAVERLY_GATEWAY1_URL: `http://127.0.0.1:${first.address().port}`,
      PALAVERLY_GATEWAY2_URL: `http://127.0.0.1:${second.address().port}`,
      PALAVERLY_GATEWAY1_TOKEN: "e2e-token-1",
      PALAVERLY_GATEWAY2_TOKEN: "e2e-token-2",
      // Never reached while both machines have a gateway; a stand-in all the same.
      PALAVERLY_OPENCLAW: "/bin/false",
    },
    async close() {
      for (const timer of owner.timers) clearTimeout(timer);
      for (const server of [first, second]) {
        server.closeAllConnections();
        await new Promise((resolve) => server.close(resolve));
      }
    },
  };
}
