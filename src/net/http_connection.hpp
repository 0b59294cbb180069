#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "base/pages_memory.hpp"
#include "net/client_address.hpp"
#include "net/request_memory.hpp"
#include "net/request_origin.hpp"
#include "net/router.hpp"

namespace palaverly::net {

// Request head limit: 1 MiB of fields and 4 KiB for the request line.
inline constexpr std::size_t kHeaderLimit = (1 << 20) + 4096;

// What every connection shares: the deadline for a request head (and for a body's silence),
// the accounting of the bytes unfinished requests hold (a page's unfinished frames among them)
// and of those queued for pages, the proxies whose forwarded fields
// are believed, and the names a request's Host may carry.
struct ConnectionOptions {
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(60)};
  RequestMemory* memory = nullptr;                  // null: nothing is counted
  base::PagesMemory* pagesMemory = nullptr;         // the pages' unsent bytes; null: not counted
  const TrustedProxies* trustedProxies = nullptr;   // null: none
  const KnownHosts* knownHosts = nullptr;           // null: IP literals and localhost only
};

// Serves one accepted connection: requests one after another (keep-alive, pipelining),
// until the peer closes, an error or a deadline ends it, the accounting closes it, or a handler
// takes it over as a WebSocket.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, const Router& router,
                                             ConnectionOptions options);

}  // namespace palaverly::net
