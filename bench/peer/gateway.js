// A fake chat-completions gateway for the agent benchmarks: every call is answered after
// DELAY_MS with REPLY, by default the silent "_skip", so that a turn ends without relaying (a
// reply that names no agent is relayed to both others instead). GET /stats tells how many calls
// were made, and how many were in flight at most.
const port = Number(process.env.PORT || 7779);
const delayMs = Number(process.env.DELAY_MS || 1000);

let inFlight = 0;
let peak = 0;
let total = 0;

const content = process.env.REPLY || "_skip";
const reply = JSON.stringify({ choices: [{ message: { role: "assistant", content } }] });

const server = Bun.serve({
  port,
  hostname: "127.0.0.1",
  idleTimeout: 60,
  async fetch(req) {
    const url = new URL(req.url);
    if (url.pathname === "/stats") {
      return Response.json({ in_flight: inFlight, peak, total });
    }
    if (url.pathname !== "/v1/chat/completions") return new Response("not found", { status: 404 });
    inFlight++;
    total++;
    if (inFlight > peak) peak = inFlight;
    try {
      await req.arrayBuffer();
      await Bun.sleep(delayMs);
      return new Response(reply, { headers: { "Content-Type": "application/json" } });
    } finally {
      inFlight--;
    }
  },
});

console.error(`gateway listening on :${server.port}`);
