/*
 * Cuts a target or reference into views from the outside in: fragment, scheme, query, authority,
 * then path. Each piece is checked in its escaped form before its decoded text is stored, because
 * decoding would hide which bytes were escaped. Requests and references share parseUri, whose
 * viaRequest flag refuses an empty or relative target and decides whether a leading "//" without a
 * scheme starts an authority. A failure at any step is returned at once, so callers see either all
 * the parts or none.
 */
#include "net/request_target.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "net/url_codec.hpp"

namespace palaverly::net {
namespace {

constexpr std::string_view kSubDelims = "!$&'()*+,;=";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlphanumeric(char c) { return isAlpha(c) || isDigit(c); }
bool isIn(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// An ASCII byte a host may carry as it is; "[", "]" and ":" because the port and IPv6
// literals are part of the host.
bool plainHostByte(char c) {
  return isAlphanumeric(c) || isIn("-._~", c) || isIn(kSubDelims, c) || isIn(":[]<>\"", c);
}

enum class HostPart { name, zone };

base::Error invalidHost() { return base::failure("invalid host"); }

// Hosts %-encode only non-ASCII bytes (and "%25"); a zone may encode what it could also
// write directly, and a blank.
base::Result<std::string> decodeHostPart(std::string_view text, HostPart part) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      const auto decoded = base::percentEscapeAt(text, i);
      if (!decoded) return invalidHost();
      const bool percent = *decoded == '%';
      // In a name "%41" fails, since it only spells an ASCII letter, while "%C3" and "%25" pass.
      if (part == HostPart::name && static_cast<unsigned char>(*decoded) < 0x80 && !percent) return invalidHost();
      if (part == HostPart::zone && !percent && *decoded != ' ' && !plainHostByte(*decoded)) return invalidHost();
      // Skips the two hex digits; the loop's own step passes the "%".
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x80 && !plainHostByte(c)) {
      return invalidHost();
    }
  }
  return decodePath(text);
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  // A lone ":" passes too, since all_of holds for no digits at all.
  return port.front() == ':' && std::ranges::all_of(port.substr(1), isDigit);
}

base::Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.rfind(']');
    // "[::1]:80" leaves ":80" to check, and "[::1]" leaves nothing; "[::1]80" fails because what
    // follows the bracket lacks a colon.
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return invalidHost();
    // "[fe80::1%25en0]:80" is cut into "[fe80::1", "%25en0" and "]:80", so that only the middle
    // piece gets the looser zone rule. The decoded host is "[fe80::1%en0]:80".
    std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto address = decodeHostPart(host.substr(0, zone), HostPart::name);
      auto zoneId = decodeHostPart(host.substr(zone, close - zone), HostPart::zone);
      auto rest = decodeHostPart(host.substr(close), HostPart::name);
      if (!address || !zoneId || !rest) return invalidHost();
      return *address + *zoneId + *rest;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // The view starts at the last colon, so "h:80" checks ":80" and "h:8x" is refused.
    if (!validOptionalPort(host.substr(colon))) return base::failure("invalid port after host");
  }
  return decodeHostPart(host, HostPart::name);
}

bool validUserinfo(std::string_view userinfo) {
  // The byte test lets every "%" through; decodePath is called only to find malformed escapes, and
  // its text is thrown away.
  return std::ranges::all_of(userinfo, [](char c) {
    return isAlphanumeric(c) || isIn("-._:~%@", c) || isIn(kSubDelims, c);
  }) && decodePath(userinfo).ok();
}

// The host of an authority; the userinfo before the last "@" is checked and dropped.
base::Result<std::string> parseAuthority(std::string_view authority) {
  // Userinfo may itself hold "@", so the last one separates: "a@b@h" has the userinfo "a@b" and
  // the host "h".
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHost(authority);
  if (!validUserinfo(authority.substr(0, at))) return base::failure("invalid userinfo");
  return parseHost(authority.substr(at + 1));
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// A leading "scheme:", with an empty scheme when the text does not begin like one. Fails for a
// text that begins with ":".
base::Result<SchemeSplit> splitScheme(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::failure("missing protocol scheme");
      return SchemeSplit{text.substr(0, i), text.substr(i + 1)};
    }
    // Any other byte before a colon means there is no scheme, as with the "/" in "/a:b".
    break;
  }
  return SchemeSplit{{}, text};
}

// Whether a raw path only holds bytes a path may carry once it has been escaped.
bool validEncodedPath(std::string_view raw) {
  return std::ranges::all_of(raw, [](char c) {
    return isAlphanumeric(c) || isIn("-._~/%:@[]", c) || isIn(kSubDelims, c);
  });
}

base::Result<void> setPath(UriParts& parts, std::string_view raw) {
  auto path = decodePath(raw);
  if (!path) return std::move(path).error();
  parts.path = std::move(*path);
  parts.rawPath.clear();
  // "/a%2Fb" decodes to "/a/b", which no longer shows that one slash was escaped, so the raw form
  // is kept. A raw path with a byte outside the valid set leaves rawPath empty even though it
  // differs.
  if (raw != escapePath(parts.path) && validEncodedPath(raw)) parts.rawPath = raw;
  return {};
}

base::Result<UriParts> parseUri(std::string_view text, bool viaRequest) {
  if (base::hasAsciiControl(text)) return base::failure("invalid control character in URL");
  if (text.empty() && viaRequest) return base::failure("empty url");
  UriParts parts;
  // Taken before any splitting, because without a leading slash or a scheme a request would be
  // refused further down.
  if (text == "*") {
    parts.path = "*";
    return parts;
  }
  auto split = splitScheme(text);
  if (!split) return std::move(split).error();
  parts.scheme = base::lowerAscii(split->scheme);
  std::string_view rest = split->rest;
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.rawQuery = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (!rest.starts_with('/')) {
    if (!parts.scheme.empty()) {
      parts.opaque = rest;
      return parts;
    }
    if (viaRequest) return base::failure("invalid URI for request");
    // "a:b/c" would read as a scheme; a relative reference may not begin like that.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::failure("first path segment in URL cannot contain colon");
    }
  }
  bool mayHaveAuthority = !parts.scheme.empty() || (!viaRequest && !rest.starts_with("///"));
  if (mayHaveAuthority && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    auto host = parseAuthority(authority.substr(0, slash));
    if (!host) return std::move(host).error();
    parts.host = std::move(*host);
  }
  if (auto path = setPath(parts, rest); !path) return std::move(path).error();
  return parts;
}

}  // namespace

base::Result<UriParts> parseRequestUri(std::string_view target) { return parseUri(target, true); }

base::Result<UriParts> parseUriReference(std::string_view text) {
  std::size_t hash = text.find('#');
  // When there is no "#", hash is npos and substr takes the whole text.
  auto parts = parseUri(text.substr(0, hash), false);
  if (!parts) return parts;
  if (hash != std::string_view::npos) {
    if (auto fragment = decodePath(text.substr(hash + 1)); !fragment) return std::move(fragment).error();
  }
  return parts;
}

base::Result<void> fillRequestTarget(HttpRequest& request) {
  // Stricter than a URI on its own: a blank cannot be part of a request line's target.
  if (request.target.find(' ') != std::string::npos) return base::failure("a blank in the request target");
  auto parts = parseRequestUri(request.target);
  if (!parts) return std::move(parts).error();
  request.path = std::move(parts->path);
  request.rawPath = std::move(parts->rawPath);
  request.rawQuery = std::move(parts->rawQuery);
  return {};
}

}  // namespace palaverly::net
