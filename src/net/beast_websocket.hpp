#pragma once
// Internal to src/net: the HTTP connection answers the opening handshake; the WebSocket
// connection then takes the bare socket and does the framing itself.
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "net/websocket_connection.hpp"

namespace palaverly::net {

// `early` holds bytes the page sent behind its handshake request, read with the request.
std::shared_ptr<WebSocketConnection> makeWebSocketConnection(boost::asio::ip::tcp::socket socket, std::string early);

}  // namespace palaverly::net
