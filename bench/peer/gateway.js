// A fake chat-completions gateway for the agent fan-out benchmark: every call is answered after
// DELAY_MS with a silent reply, so that a turn ends without relaying. GET /stats tells how many
// calls were in flight at most.
const port = Number(process.env.PORT || 7779);
const delayMs = Number(process.env.DELAY_MS || 1000);

let inFlight = 0;
let peak = 0;
let total = 0;

const reply = JSON.stringify({ choices: [{ message: { role: "assistant", content: "_skip" } }] });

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
