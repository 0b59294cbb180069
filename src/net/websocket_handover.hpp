#pragma once
// Internal to src/net: the last step of the upgrade, once the HTTP connection has let go of
// everything it held for the request.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/pages_memory.hpp"
#include "base/result.hpp"
#include "net/request_memory.hpp"
#include "net/websocket_connection.hpp"

namespace palaverly::net {

// Sends `answer` (the 101) on `socket`, then makes it a WebSocket connection with the `early`
// bytes the page sent behind its request. Fails with the socket's error text.
boost::asio::awaitable<base::Result<std::shared_ptr<WebSocketConnection>>> handOverToWebSocket(
    boost::asio::ip::tcp::socket socket, std::string early, std::string answer, RequestMemory* requestMemory,
    base::PagesMemory* pagesMemory);

}  // namespace palaverly::net
