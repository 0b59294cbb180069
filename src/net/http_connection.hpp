#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/router.hpp"

namespace palaverly::net {

// Request head limit: 1 MiB of fields and 4 KiB for the request line.
inline constexpr std::size_t kHeaderLimit = (1 << 20) + 4096;

// Serves one accepted connection: requests one after another (keep-alive, pipelining),
// until the peer closes, an error ends it, or a handler takes it over as a WebSocket.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, const Router& router);

}  // namespace palaverly::net
