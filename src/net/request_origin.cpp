/*
 * Decides whether a request may be served, from the host it names and the page it comes from. The
 * Host field must parse and be a literal address, localhost or a name in KnownHosts; a request
 * that acts must then show no sign of another origin in Origin or Sec-Fetch-Site. Configured
 * names, Host fields and origins all go through parseAuthority, so they are held to one grammar.
 * The parsed pieces are views into the caller's text, which must outlive them.
 */
#include "net/request_origin.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <climits>
#include <optional>

#include "base/ascii.hpp"
#include "net/http_token.hpp"

namespace palaverly::net {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kCrossOrigin = "cross-origin request refused: ";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A byte of a registered name (RFC 3986): unreserved, sub-delims, or a part of a %XX escape.
bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool isRegisteredName(std::string_view name) {
  if (name.empty() || !std::ranges::all_of(name, isNameByte)) return false;
  // The byte check lets any '%' through; here each one must begin a whole escape.
  for (std::size_t at = name.find('%'); at != std::string_view::npos; at = name.find('%', at + 1)) {
    if (!base::percentEscapeAt(name, at)) return false;
  }
  return true;
}

bool isIpv6Literal(std::string_view host) {
  // The size test also keeps "[" and "[]" from reaching the substr below.
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  boost::system::error_code ec;
  ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  return !ec;
}

bool isIpv4Literal(std::string_view host) {
  boost::system::error_code ec;
  ip::make_address_v4(std::string(host), ec);
  return !ec;
}

// host[:port] as a Host field or an origin carries it; the port is empty when none is given.
struct Authority {
  std::string_view host;
  std::optional<unsigned> port;
};

// Splits host from port, or gives nothing when either is malformed. "[::1]:8080" gives the host
// "[::1]", brackets kept, and port 8080; "a:b:c" fails because "b:c" is not all digits. Empty text
// fails too, as a name needs at least one byte.
std::optional<Authority> parseAuthority(std::string_view text) {
  std::size_t hostEnd = 0;
  if (text.starts_with('[')) {
    hostEnd = text.find(']');
    if (hostEnd == std::string_view::npos || !isIpv6Literal(text.substr(0, hostEnd + 1))) return std::nullopt;
    ++hostEnd;
  } else {
    hostEnd = std::min(text.find(':'), text.size());
    if (!isRegisteredName(text.substr(0, hostEnd))) return std::nullopt;
  }
  Authority authority{text.substr(0, hostEnd), std::nullopt};
  std::string_view rest = text.substr(hostEnd);
  if (rest.empty()) return authority;
  // Reached with something other than a colon only after a bracketed address, as in "[::1]x".
  if (rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.empty()) return authority;  // "host:" names the default port (RFC 3986, 6.2.3)
  unsigned port = 0;
  for (char c : rest) {
    if (!isDigit(c)) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the value never passes 655359 and cannot overflow however many
    // digits are sent.
    if (port > 65535) return std::nullopt;
  }
  authority.port = port;
  return authority;
}

// "example.org." is the fully qualified spelling of "example.org"; both must match the same entry.
// Only one dot is dropped.
std::string_view withoutTrailingDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

std::optional<unsigned> defaultPort(std::string_view scheme) {
  if (base::equalsIgnoringAsciiCase(scheme, "http")) return 80;
  if (base::equalsIgnoringAsciiCase(scheme, "https")) return 443;
  return std::nullopt;
}

// An origin as browsers write it: scheme "://" host [":" port], nothing before or after.
struct Origin {
  std::string_view scheme;
  Authority authority;
};

std::optional<Origin> parseOrigin(std::string_view text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, separator);
  const bool schemeSound = std::ranges::all_of(scheme, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '+' || c == '-' || c == '.';
  });
  const bool startsWithLetter = (scheme.front() >= 'a' && scheme.front() <= 'z') || (scheme.front() >= 'A' && scheme.front() <= 'Z');
  if (!schemeSound || !startsWithLetter) return std::nullopt;
  // A path, a query or user information fails here: '/', '?' and '@' are neither name bytes nor
  // digits.
  auto authority = parseAuthority(text.substr(separator + 3));
  if (!authority) return std::nullopt;
  return Origin{scheme, *authority};
}

std::string serialized(std::string_view scheme, const Authority& authority) {
  std::string text = base::lowerAscii(scheme) + "://" + std::string(authority.host);
  // A scheme without a default port compares against an empty optional, so its port is always
  // written; http with 80 loses it.
  if (authority.port && authority.port != defaultPort(scheme)) text += ":" + std::to_string(*authority.port);
  return text;
}

// Compares scheme, host and effective port. `ownScheme` must be http or https, since its default
// port is dereferenced unchecked.
bool sameOrigin(const Origin& origin, std::string_view ownScheme, const Authority& own) {
  if (!base::equalsIgnoringAsciiCase(origin.scheme, ownScheme)) return false;
  if (!base::equalsIgnoringAsciiCase(origin.authority.host, own.host)) return false;
  return origin.authority.port.value_or(*defaultPort(ownScheme)) == own.port.value_or(*defaultPort(ownScheme));
}

RequestRefusal refusal(unsigned status, std::string reason) { return RequestRefusal{status, std::move(reason)}; }

}  // namespace

KnownHosts KnownHosts::ofThisMachine() {
  KnownHosts hosts;
  // Zero-filled and with one byte held back, so the name is terminated even if gethostname cuts it
  // short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0) hosts.addMachine(name);
  return hosts;
}

base::Result<void> KnownHosts::add(std::string_view name) {
  auto authority = parseAuthority(name);
  // "host:" parses with no port, so the trailing colon needs a test of its own. Names are stored
  // without ports because knows() is asked about the host alone.
  if (!authority || authority->port || name.ends_with(':')) return base::failure("not a host name: " + std::string(name));
  const std::string known = base::lowerAscii(withoutTrailingDot(name));
  // A lone "." is empty once its dot is gone; it is accepted but not stored, and neither is a
  // duplicate.
  if (!known.empty() && std::ranges::find(names_, known) == names_.end()) names_.push_back(known);
  return {};
}

// Stops at the first bad entry and returns its failure; the names before it stay added. Blank
// entries, as in "a.example, ,b.example", are skipped.
base::Result<void> KnownHosts::addList(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    std::string_view entry = list.substr(0, comma);
    // The last entry has no comma, so comma + 1 would reach past the end of the list.
    list.remove_prefix(std::min(comma + 1, list.size()));
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (auto added = add(entry); !added) return added;
  }
  return {};
}

base::Result<void> KnownHosts::addHostOf(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return base::failure("not an absolute URL: " + std::string(url));
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const auto parts = parseAuthority(authority);
  if (!parts) return base::failure("no host in " + std::string(url));
  return add(parts->host);
}

// Adds the name and its first label under .local, the domain of multicast DNS: "box.lan" makes
// both "box.lan" and "box.local" known. A name that does not parse adds neither.
void KnownHosts::addMachine(std::string_view hostName) {
  if (!add(hostName)) return;
  const std::string_view label = hostName.substr(0, hostName.find('.'));
  if (!label.empty()) (void)add(std::string(label) + ".local");
}

// Literal addresses are known without being listed: unlike a name, an address cannot be made by
// someone else's DNS to point at this server.
bool KnownHosts::knows(std::string_view host) const {
  if (isIpv6Literal(host)) return true;
  const std::string name = base::lowerAscii(withoutTrailingDot(host));
  if (name == "localhost" || isIpv4Literal(name)) return true;
  return std::ranges::find(names_, name) != names_.end();
}

base::Result<void, RequestRefusal> checkRequestHost(const HttpRequest& request, const KnownHosts& hosts) {
  const auto host = request.headers.get("Host");
  // A missing or empty Host passes here; checkSameOrigin still refuses it when an Origin comes
  // with it.
  if (!host || host->empty()) return {};
  const auto authority = parseAuthority(*host);
  if (!authority) return refusal(400, "malformed Host header");
  if (!hosts.knows(authority->host)) {
    return refusal(421, "unknown host: " + std::string(authority->host) + "; add it to PALAVERLY_ALLOWED_HOSTS");
  }
  return {};
}

// Whether serving the request may change something. A WebSocket handshake is a GET, yet opens a
// channel that can act, so it counts. Methods are compared with case, so "get" counts as acting
// too.
bool requestActs(const HttpRequest& request) {
  static constexpr std::string_view kSafeMethods[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
  return std::ranges::find(kSafeMethods, request.method) == std::end(kSafeMethods) ||
         fieldListsToken(request.headers, "Upgrade", "websocket");
}

// Refuses on evidence of another origin, not on its absence: a client that sends neither Origin
// nor Sec-Fetch-Site, as programs other than browsers commonly do, passes.
base::Result<void> checkSameOrigin(const HttpRequest& request) {
  const auto origins = request.headers.values("Origin");
  if (origins.size() > 1) return base::failure(std::string(kCrossOrigin) + "more than one Origin");
  if (origins.size() == 1) {
    // Browsers send "null" for opaque origins such as sandboxed frames, which match no server.
    if (origins.front() == "null") return base::failure(std::string(kCrossOrigin) + "Origin null");
    const auto origin = parseOrigin(origins.front());
    if (!origin) return base::failure(std::string(kCrossOrigin) + "the Origin is not an origin");
    const std::string_view ownScheme = request.overTls ? "https" : "http";
    // An absent Host becomes empty text, which parseAuthority rejects.
    const auto own = parseAuthority(request.headers.get("Host").value_or(""));
    if (!own) return base::failure(std::string(kCrossOrigin) + "an Origin without a Host");
    if (!sameOrigin(*origin, ownScheme, *own)) {
      return base::failure(std::string(kCrossOrigin) + "Origin " + serialized(origin->scheme, origin->authority) +
                           " is not this server's " + serialized(ownScheme, *own));
    }
  }
  for (std::string_view site : request.headers.values("Sec-Fetch-Site")) {
    // "same-site" is refused as well, because a sibling subdomain is still another origin.
    // "same-origin" and "none", a navigation the user started, pass.
    if (base::equalsIgnoringAsciiCase(site, "cross-site") || base::equalsIgnoringAsciiCase(site, "same-site")) {
      return base::failure(std::string(kCrossOrigin) + "Sec-Fetch-Site is " + base::lowerAscii(site));
    }
  }
  return {};
}

base::Result<void, RequestRefusal> checkRequestSource(const HttpRequest& request, const KnownHosts& hosts) {
  // The host comes first because the origin is compared with it: a page on a foreign name that
  // resolves to this server sends an Origin and a Host that agree, and only the list of known
  // names tells them apart from its own.
  if (auto host = checkRequestHost(request, hosts); !host) return host;
  if (!requestActs(request)) return {};
  if (auto origin = checkSameOrigin(request); !origin) return refusal(403, std::move(origin.error().message));
  return {};
}

}  // namespace palaverly::net
