#pragma once
#include <boost/asio/awaitable.hpp>

#include "chat/hub.hpp"
#include "net/http_exchange.hpp"

namespace palaverly::chat {

// "/api/send": a script posts a message, optionally addressed to one agent.
boost::asio::awaitable<void> handleAPI(Hub& hub, net::HttpExchange& exchange);

}  // namespace palaverly::chat
