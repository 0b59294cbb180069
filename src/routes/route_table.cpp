#include "routes/route_table.hpp"

#include "routes/handlers.hpp"

namespace palaverly::routes {

void registerRoutes(net::Router& router, const Application& app) {
  chat::Hub& hub = app.hub;
  services::Pad& pad = app.pad;
  const agents::AgentRegistry& agents = app.agents;
  agents::Dispatcher& dispatcher = app.dispatcher;
  base::WorkPool& logScans = app.logScans;
  router.handle("/ws", [&hub](net::HttpExchange& exchange) { return handleChatSocket(hub, exchange); });
  router.handle("/healthz", [&hub](net::HttpExchange& exchange) { return handleHealth(hub, exchange); });
  router.handle("/metrics", [sources = MetricsSources{hub, dispatcher, router}](net::HttpExchange& exchange) {
    return handleMetrics(sources, exchange);
  });
  router.handle("/api/send", [&hub](net::HttpExchange& exchange) { return handleSend(hub, exchange); });
  router.handle("/api/history", [&hub](net::HttpExchange& exchange) { return handleHistory(hub, exchange); });
  router.handle("/api/search",
                [&hub, &logScans](net::HttpExchange& exchange) { return handleSearch(hub, logScans, exchange); });
  router.handle("/api/upload", handleUpload, uploadRouteOptions());
  router.handle("/uploads/", serveUploads);
  router.handle("/api/agents", [&agents](net::HttpExchange& exchange) { return handleAgentList(agents, exchange); });
  router.handle("/api/stop", [&dispatcher](net::HttpExchange& exchange) { return handleStop(dispatcher, exchange); });
  router.handle("/api/pad", [&pad](net::HttpExchange& exchange) { return handlePad(pad, exchange); });
  router.handle("/", servePage);
}

}  // namespace palaverly::routes
