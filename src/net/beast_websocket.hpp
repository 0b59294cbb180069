#pragma once
// Internal to src/net: the WebSocket connection over Beast's stream.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "net/websocket_connection.hpp"

namespace palaverly::net {

using BeastWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

std::shared_ptr<WebSocketConnection> makeWebSocketConnection(BeastWebSocket socket);

}  // namespace palaverly::net
