#pragma once
// The checks made on a WebSocket opening handshake before it is accepted.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_message.hpp"

namespace palaverly::net {

struct UpgradeRefusal {
  unsigned status;     // 400, 403 or 405
  std::string reason;  // for the process log
};

// Succeeds when the request is a sound opening handshake from the same origin
// (checkSameOrigin in request_origin.hpp, which the connection applies before any route too).
base::Result<void, UpgradeRefusal> checkWebSocketUpgrade(const HttpRequest& request);

// The head of the 101 answer to a sound opening handshake whose Sec-WebSocket-Key is `key`:
// the key's digest, so that the page knows a WebSocket server took it, and our Server field.
std::string webSocketAcceptHead(std::string_view key);

// The answer to a refused handshake: the error form with the reason phrase as text and
// "Sec-Websocket-Version: 13".
void writeUpgradeRefusal(HttpResponse& response, const UpgradeRefusal& refusal);

}  // namespace palaverly::net
