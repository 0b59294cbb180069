#pragma once
// "/api/pad": read, set and remove the shared pad's entries.
#include <boost/asio/awaitable.hpp>

#include "chat/hub.hpp"
#include "net/http_exchange.hpp"

namespace palaverly::services {

boost::asio::awaitable<void> handlePad(chat::Hub& hub, net::HttpExchange& exchange);

}  // namespace palaverly::services
