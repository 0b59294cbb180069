#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/hub.hpp"
#include "chat/message.hpp"
#include "net/http_exchange.hpp"

namespace palaverly::chat {

// The handler of "/ws": one page's whole session, from the handshake until it leaves.
boost::asio::awaitable<void> handleWS(Hub& hub, net::HttpExchange& exchange);

// The message a page's frame makes, stamped now and sent under the session's user name;
// nullopt for a frame that is ignored (not a JSON object of texts, or neither text nor image).
std::optional<Message> messageFromClientFrame(std::string_view frame, const std::string& user);

}  // namespace palaverly::chat
