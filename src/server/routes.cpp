/*
 * Binds the server's URL patterns to their handlers. The chat, agent-list and pad routes go
 * through lambdas that borrow the hub or the registry, /api/upload carries route options of its
 * own, and two local coroutines answer from files: one from the uploads tree, the other with the
 * page.
 */
#include "server/routes.hpp"

#include "chat/send_api.hpp"
#include "chat/ws_session.hpp"
#include "net/static_files.hpp"
#include "net/strip_prefix.hpp"
#include "services/pad_handler.hpp"
#include "services/upload.hpp"

namespace palaverly::server {
namespace {

boost::asio::awaitable<void> serveUploads(net::HttpExchange& exchange) {
  auto stripped = net::stripPrefix(exchange.request(), "/uploads/");
  if (!stripped) {
    net::writeError(exchange.response(), 404, "404 page not found");
    co_return;
  }
  // The file server sees the remainder as a rooted path, as the tree's own requests do.
  std::string relative = stripped->path;
  // `relative` was copied before this step and stays without the added slash: a remainder of a.png
  // gives `relative` a.png and the path /a.png.
  if (!stripped->path.starts_with('/')) stripped->path.insert(0, "/");
  net::serveTree(*stripped, relative, exchange.response(), "uploads");
  co_return;
}

boost::asio::awaitable<void> servePage(net::HttpExchange& exchange) {
  net::serveFile(exchange.request(), exchange.response(), "index.html");
  // Nothing is awaited; this statement is what makes the function a coroutine.
  co_return;
}

}  // namespace

void registerRoutes(net::Router& router, chat::Hub& hub, const agents::AgentRegistry& agents) {
  router.handle("/ws", [&hub](net::HttpExchange& exchange) { return chat::handleWS(hub, exchange); });
  router.handle("/api/send", [&hub](net::HttpExchange& exchange) { return chat::handleAPI(hub, exchange); });
  router.handle("/api/upload", services::handleUpload, services::uploadRouteOptions());
  router.handle("/uploads/", serveUploads);
  router.handle("/api/agents",
                [&agents](net::HttpExchange& exchange) { return agents::handleAgentList(agents, exchange); });
  router.handle("/api/pad", [&hub](net::HttpExchange& exchange) { return services::handlePad(hub, exchange); });
  router.handle("/", servePage);
}

}  // namespace palaverly::server
