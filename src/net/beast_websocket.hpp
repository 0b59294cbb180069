#pragma once
// Internal to src/net: Beast's stream does the opening handshake; the connection then takes
// the bare socket and does the framing itself.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <string>

#include "net/websocket_connection.hpp"

namespace palaverly::net {

using BeastWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// `early` holds bytes the page sent behind its handshake request, read with the request.
std::shared_ptr<WebSocketConnection> makeWebSocketConnection(boost::asio::ip::tcp::socket socket, std::string early);

}  // namespace palaverly::net
