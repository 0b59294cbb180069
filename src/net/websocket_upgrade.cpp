#include "net/websocket_upgrade.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <string_view>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "net/request_target.hpp"

namespace palaverly::net {
namespace {

constexpr std::string_view kNotWebSocket = "websocket: the client is not using the websocket protocol: ";

std::string_view trimBlanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Every field of that name counts: proxies may split one list over several fields.
bool tokenListContains(const HttpHeaders& headers, std::string_view name, std::string_view token) {
  for (std::string_view value : headers.values(name)) {
    while (true) {
      std::size_t comma = value.find(',');
      if (base::equalsIgnoringAsciiCase(trimBlanks(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool isBase64Digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Sixteen bytes in padded standard Base64 are 22 digits and "=="; the bits left over in the
// last digit are not required to be zero.
bool isChallengeKey(std::string_view key) {
  return key.size() == 24 && key.ends_with("==") && std::ranges::all_of(key.substr(0, 22), isBase64Digit);
}

UpgradeRefusal refuse(unsigned status, std::string reason) { return UpgradeRefusal{status, std::move(reason)}; }

}  // namespace

base::Result<void, UpgradeRefusal> checkWebSocketUpgrade(const HttpRequest& request) {
  const HttpHeaders& headers = request.headers;
  if (!tokenListContains(headers, "Connection", "upgrade")) {
    return refuse(400, std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header");
  }
  if (!tokenListContains(headers, "Upgrade", "websocket")) {
    return refuse(400, std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header");
  }
  if (request.method != "GET") return refuse(405, std::string(kNotWebSocket) + "request method is not GET");
  if (request.version != 11) return refuse(400, "websocket: the client is not using HTTP/1.1");
  if (!tokenListContains(headers, "Sec-WebSocket-Version", "13")) {
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!originAllowed(request)) return refuse(403, "websocket: request origin not allowed");
  if (!isChallengeKey(headers.get("Sec-WebSocket-Key").value_or(""))) {
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                  "value of 16-byte in length");
  }
  return {};
}

bool originAllowed(const HttpRequest& request) {
  auto origin = request.headers.get("Origin");
  if (!origin) return true;
  auto parts = parseUriReference(*origin);
  if (!parts) return false;
  return base::equalsIgnoringAsciiCase(parts->host, request.headers.get("Host").value_or(""));
}

std::string webSocketAcceptHead(std::string_view key) {
  constexpr std::string_view kProtocolGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string challenge(key);
  challenge += kProtocolGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest);
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  head += base::encodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  head += "\r\nServer: palaverly\r\n\r\n";
  return head;
}

void writeUpgradeRefusal(HttpResponse& response, const UpgradeRefusal& refusal) {
  writeError(response, refusal.status, reasonPhrase(refusal.status));
  response.headers.set("Sec-Websocket-Version", "13");
}

}  // namespace palaverly::net
