#include "routes/route_table.hpp"

#include "routes/handlers.hpp"

namespace palaverly::routes {

void registerRoutes(net::Router& router, const Application& app) {
  chat::Hub& hub = app.hub;
  services::Pad& pad = app.pad;
  const agents::AgentRegistry& agents = app.agents;
  agents::Dispatcher& dispatcher = app.dispatcher;
  base::WorkPool& logScans = app.logScans;
  Access& access = app.access;
  const auto door = [&access](net::HttpHandler handler) { return guarded(access, std::move(handler)); };
  const services::People& people = app.people;
  router.handle("/ws", door([&hub, &agents, &people](net::HttpExchange& exchange) {
    return handleChatSocket(hub, agents, people, exchange);
  }));
  router.handle("/healthz", [&hub](net::HttpExchange& exchange) { return handleHealth(hub, exchange); });
  router.handle("/metrics", door([sources = MetricsSources{hub, dispatcher, router}](net::HttpExchange& exchange) {
    return handleMetrics(sources, exchange);
  }));
  router.handle("/api/login", [&access](net::HttpExchange& exchange) { return handleLogin(access, exchange); });
  router.handle("/api/logout", [&access](net::HttpExchange& exchange) { return handleLogout(access, exchange); });
  router.handle("/api/me", [&access](net::HttpExchange& exchange) { return handleMe(access, exchange); });
  router.handle("/api/send", door([&hub, &agents, &access](net::HttpExchange& exchange) {
    return handleSend(hub, agents, access, exchange);
  }));
  router.handle("/api/history", door([&hub, &people](net::HttpExchange& exchange) {
    return handleHistory(hub, people, exchange);
  }));
  router.handle("/api/search", door([&hub, &people, &logScans](net::HttpExchange& exchange) {
    return handleSearch(hub, people, logScans, exchange);
  }));
  services::Uploads& uploads = app.uploads;
  router.handle("/api/upload",
                door([&uploads](net::HttpExchange& exchange) { return handleUpload(uploads, exchange); }),
                uploadRouteOptions());
  router.handle("/uploads/", door(serveUploads));
  router.handle("/api/agents",
                door([&agents](net::HttpExchange& exchange) { return handleAgentList(agents, exchange); }));
  router.handle("/api/stop",
                door([&dispatcher](net::HttpExchange& exchange) { return handleStop(dispatcher, exchange); }));
  router.handle("/api/pad", door([&pad](net::HttpExchange& exchange) { return handlePad(pad, exchange); }));
  // The page, at every other path, to everyone: it holds nothing of the room's.
  router.handle("/", servePage);
}

}  // namespace palaverly::routes
