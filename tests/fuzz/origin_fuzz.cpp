// The doors a request passes before it is routed: the Host on the first line, the Origin on the
// second, further header lines after them. Each input is tried as a POST and as a WebSocket
// upgrade, over plain HTTP and behind TLS.
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "net/request_origin.hpp"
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

// The origin a page of this Host has, written out in full: "scheme://host:port", lower-cased.
std::optional<std::string> ownOrigin(std::string_view host, bool overTls) {
  const std::string scheme = overTls ? "https" : "http";
  const std::size_t close = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  const bool hasPort = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  std::string_view name = hasPort ? host.substr(0, colon) : host;
  std::string_view port = hasPort ? host.substr(colon + 1) : std::string_view{};
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  return scheme + "://" + lowerAscii(name) + ":" + (port.empty() ? (overTls ? "443" : "80") : std::string(port));
}

// The same for an Origin value, or nothing when it has no such shape.
std::optional<std::string> fullOrigin(std::string_view origin) {
  const std::size_t separator = origin.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = lowerAscii(origin.substr(0, separator));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return ownOrigin(origin.substr(separator + 3), scheme == "https");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = palaverly::fuzz::asText(data, size);
  const std::string_view host = palaverly::fuzz::takeLine(rest);
  const std::string_view origin = palaverly::fuzz::takeLine(rest);
  net::HttpRequest base;
  base.target = "/ws";
  base.headers.add("Host", std::string(host));
  base.headers.add("Origin", std::string(origin));
  while (!rest.empty()) {
    const std::string_view line = palaverly::fuzz::takeLine(rest);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) base.headers.add(line.substr(0, colon), std::string(line.substr(colon + 1)));
  }
  net::KnownHosts hosts;
  hosts.addMachine("box.lan");
  (void)hosts.addList("chat.example.org");

  for (const bool upgrade : {false, true}) {
    for (const bool overTls : {false, true}) {
      net::HttpRequest request = base;
      request.overTls = overTls;
      request.method = upgrade ? "GET" : "POST";
      if (upgrade) {
        request.headers.add("Connection", "Upgrade");
        request.headers.add("Upgrade", "websocket");
        request.headers.add("Sec-WebSocket-Version", "13");
        request.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
      }
      const auto source = net::checkRequestSource(request, hosts);
      if (source) {
        // A page of another site never passes: its Origin, written out in full, is this Host's.
        const auto own = ownOrigin(host, overTls);
        check(own && fullOrigin(origin) == own, "a cross-origin request was let through");
      } else {
        const unsigned status = source.error().status;
        check(status == 400 || status == 403 || status == 421, "an odd refusal status");
        check(!source.error().reason.empty() && source.error().reason.find('\n') == std::string::npos,
              "a refusal without a one-line reason");
      }
      if (upgrade && !net::checkSameOrigin(request)) {
        const auto sound = net::checkWebSocketUpgrade(request);
        check(!sound && sound.error().status == 403, "the upgrade took a request of another origin");
      }
    }
  }
  return 0;
}
