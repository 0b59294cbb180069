#pragma once
// What a route handler is given: the request, the response it fills in, and for the
// WebSocket route the switch of the connection to the WebSocket protocol.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "net/http_message.hpp"

namespace palaverly::net {

class WebSocketConnection;

class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual const HttpRequest& request() const = 0;
  // The same request, for the door (routes/access_guard.cpp), which notes in it whom it let in.
  virtual HttpRequest& request() = 0;
  virtual HttpResponse& response() = 0;
  // Checks the opening handshake (the same-origin check included) and, when it is sound,
  // switches the connection to the WebSocket protocol; the response is then not sent.
  // A refused handshake has been answered in the error form when this returns, and fails with
  // the reason for the process log. An accepted one lets the request go (a session lives long,
  // and keeps only what it took from it): request() is empty from then on.
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<WebSocketConnection>>> acceptWebSocket() = 0;
};

using HttpHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

}  // namespace palaverly::net
