// A WebSocket opening handshake: the Host on the first line, the Origin on the second, further
// header lines after them.
#include <string>

#include "fuzz_check.hpp"
#include "net/request_target.hpp"
#include "net/websocket_upgrade.hpp"

namespace net = palaverly::net;
using palaverly::fuzz::check;

namespace {

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = palaverly::fuzz::asText(data, size);
  const std::string_view host = palaverly::fuzz::takeLine(rest);
  const std::string_view origin = palaverly::fuzz::takeLine(rest);
  net::HttpRequest request;
  request.method = "GET";
  request.target = "/ws";
  request.headers.add("Host", std::string(host));
  request.headers.add("Origin", std::string(origin));
  request.headers.add("Connection", "Upgrade");
  request.headers.add("Upgrade", "websocket");
  request.headers.add("Sec-WebSocket-Version", "13");
  request.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  while (!rest.empty()) {
    const std::string_view line = palaverly::fuzz::takeLine(rest);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) request.headers.add(line.substr(0, colon), std::string(line.substr(colon + 1)));
  }

  if (net::originAllowed(request)) {
    // A page of another site never passes: whatever the Origin says, its host is this Host.
    const auto parts = net::parseUriReference(origin);
    check(parts && lowerAscii(parts->host) == lowerAscii(host), "a cross-site origin was allowed");
  }
  if (const auto sound = net::checkWebSocketUpgrade(request); !sound) {
    const net::UpgradeRefusal& refusal = sound.error();
    check(refusal.status == 400 || refusal.status == 403 || refusal.status == 405, "an odd refusal status");
    net::HttpResponse response;
    net::writeUpgradeRefusal(response, refusal);
  }
  return 0;
}
