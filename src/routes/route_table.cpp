#include "routes/route_table.hpp"

#include "routes/handlers.hpp"

namespace palaverly::routes {
namespace {

// The methods of the routes that read, and of those that act. HEAD is a GET without its body.
const std::vector<std::string> kReads{"GET", "HEAD"};
const std::vector<std::string> kActs{"POST"};
// A route that answers every method itself: the page, the files, the agents' list, the pad
// (which answers a method it does not know with an empty JSON-typed 200), and the WebSocket
// (whose handshake refuses another method in its own words).
const std::vector<std::string> kAnyMethod{};

}  // namespace

void registerRoutes(net::Router& router, const Application& app) {
  chat::Hub& hub = app.hub;
  services::Pad& pad = app.pad;
  const agents::AgentRegistry& agents = app.agents;
  agents::Dispatcher& dispatcher = app.dispatcher;
  base::WorkPool& logScans = app.logScans;
  Access& access = app.access;
  // With a key or people, every route but the page's, /healthz's and the login's is behind it.
  const net::RouteHandler door = guard(access);
  const services::People& people = app.people;
  services::Uploads& uploads = app.uploads;
  router.handle({"/ws", kAnyMethod,
                 [&hub, &agents, &people](net::HttpExchange& exchange) {
                   return handleChatSocket(hub, agents, people, exchange);
                 },
                 door});
  router.handle({"/healthz", kReads, [&hub](net::HttpExchange& exchange) { return handleHealth(hub, exchange); }});
  router.handle({"/metrics", kReads,
                 [sources = MetricsSources{hub, dispatcher, router}](net::HttpExchange& exchange) {
                   return handleMetrics(sources, exchange);
                 },
                 door});
  router.handle(
      {"/api/login", kActs, [&access](net::HttpExchange& exchange) { return handleLogin(access, exchange); }});
  router.handle(
      {"/api/logout", kActs, [&access](net::HttpExchange& exchange) { return handleLogout(access, exchange); }});
  router.handle({"/api/me", kReads, [&access](net::HttpExchange& exchange) { return handleMe(access, exchange); }});
  router.handle({"/api/send", kActs,
                 [&hub, &agents, &access](net::HttpExchange& exchange) {
                   return handleSend(hub, agents, access, exchange);
                 },
                 door});
  router.handle({"/api/history", kReads,
                 [&hub, &people](net::HttpExchange& exchange) { return handleHistory(hub, people, exchange); }, door});
  router.handle({"/api/search", kReads,
                 [&hub, &people, &logScans](net::HttpExchange& exchange) {
                   return handleSearch(hub, people, logScans, exchange);
                 },
                 door});
  router.handle({"/api/upload", kActs,
                 [&uploads](net::HttpExchange& exchange) { return handleUpload(uploads, exchange); }, door,
                 uploadRouteOptions()});
  router.handle({"/uploads/", kAnyMethod, serveUploads, door});
  router.handle({"/api/agents", kAnyMethod,
                 [&agents](net::HttpExchange& exchange) { return handleAgentList(agents, exchange); }, door});
  router.handle({"/api/stop", kActs,
                 [&dispatcher](net::HttpExchange& exchange) { return handleStop(dispatcher, exchange); }, door});
  router.handle({"/api/pad", kAnyMethod, [&pad](net::HttpExchange& exchange) { return handlePad(pad, exchange); },
                 door});
  // The page, at every other path, to everyone: it holds nothing of the room's.
  router.handle({"/", kAnyMethod, servePage});
}

}  // namespace palaverly::routes
