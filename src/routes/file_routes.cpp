#include "net/static_files.hpp"
#include "net/strip_prefix.hpp"
#include "routes/handlers.hpp"

namespace palaverly::routes {

boost::asio::awaitable<void> serveUploads(net::HttpExchange& exchange) {
  auto stripped = net::stripPrefix(exchange.request(), "/uploads/");
  if (!stripped) {
    net::writeError(exchange.response(), 404, "404 page not found");
    co_return;
  }
  // The file server sees the remainder as a rooted path, as the tree's own requests do.
  std::string relative = stripped->path;
  if (!stripped->path.starts_with('/')) stripped->path.insert(0, "/");
  net::serveTree(*stripped, relative, exchange.response(), "uploads");
  co_return;
}

boost::asio::awaitable<void> servePage(net::HttpExchange& exchange) {
  net::serveFile(exchange.request(), exchange.response(), "index.html");
  co_return;
}

}  // namespace palaverly::routes
