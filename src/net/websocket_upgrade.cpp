/*
 * Decides whether an HTTP request may become a WebSocket and builds the answer either way.
 * checkWebSocketUpgrade stops at the first check that fails and returns its status and reason, so
 * the order of the checks settles which refusal a request with several faults gets. Nothing here
 * keeps state, and webSocketAcceptHead does not examine its key, so the check has to come first.
 */
#include "net/websocket_upgrade.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <string_view>

#include "base/base64.hpp"
#include "net/http_token.hpp"
#include "net/request_origin.hpp"

namespace palaverly::net {
namespace {

constexpr std::string_view kNotWebSocket = "websocket: the client is not using the websocket protocol: ";

bool isBase64Digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Sixteen bytes in padded standard Base64 are 22 digits and "=="; the bits left over in the
// last digit are not required to be zero.
bool isChallengeKey(std::string_view key) {
  // Length 24 alone would also admit 17 or 18 bytes, which encode with one '=' or none; the "=="
  // narrows it to 16.
  return key.size() == 24 && key.ends_with("==") && std::ranges::all_of(key.substr(0, 22), isBase64Digit);
}

UpgradeRefusal refuse(unsigned status, std::string reason) { return UpgradeRefusal{status, std::move(reason)}; }

}  // namespace

base::Result<void, UpgradeRefusal> checkWebSocketUpgrade(const HttpRequest& request) {
  const HttpHeaders& headers = request.headers;
  if (!fieldListsToken(headers, "Connection", "upgrade")) {
    return refuse(400, std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header");
  }
  if (!fieldListsToken(headers, "Upgrade", "websocket")) {
    return refuse(400, std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header");
  }
  if (request.method != "GET") return refuse(405, std::string(kNotWebSocket) + "request method is not GET");
  if (request.version != 11) return refuse(400, "websocket: the client is not using HTTP/1.1");
  if (!fieldListsToken(headers, "Sec-WebSocket-Version", "13")) {
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!checkSameOrigin(request)) return refuse(403, "websocket: request origin not allowed");
  // A missing header becomes an empty string, which fails on its length like a malformed key.
  if (!isChallengeKey(headers.get("Sec-WebSocket-Key").value_or(""))) {
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                  "value of 16-byte in length");
  }
  return {};
}

std::string webSocketAcceptHead(std::string_view key) {
  constexpr std::string_view kProtocolGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string challenge(key);
  // The digest covers the header's text as sent, not the bytes it decodes to: 24 + 36 = 60
  // characters in, 20 bytes out, 28 Base64 characters in the head.
  challenge += kProtocolGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest);
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  head += base::encodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  head += "\r\nServer: palaverly\r\n\r\n";
  return head;
}

// refusal.reason is not put in the response; the client gets the status and its phrase.
void writeUpgradeRefusal(HttpResponse& response, const UpgradeRefusal& refusal) {
  writeError(response, refusal.status, reasonPhrase(refusal.status));
  response.headers.set("Sec-Websocket-Version", "13");
}

}  // namespace palaverly::net
