#pragma once
// Internal to src/net: the HTTP connection answers the opening handshake; the WebSocket
// connection then takes the bare socket and does the framing itself.
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/pages_memory.hpp"
#include "net/request_memory.hpp"
#include "net/websocket_connection.hpp"

namespace palaverly::net {

// `early` holds bytes the page sent behind its handshake request, read with the request. The
// frames a page has sent in part count in `requestMemory` as an unfinished request would, and
// the bytes queued for it in `pagesMemory`; either may be null, counting nothing.
std::shared_ptr<WebSocketConnection> makeWebSocketConnection(boost::asio::ip::tcp::socket socket, std::string early,
                                                             RequestMemory* requestMemory = nullptr,
                                                             base::PagesMemory* pagesMemory = nullptr);

}  // namespace palaverly::net
