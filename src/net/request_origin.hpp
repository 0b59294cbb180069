#pragma once
// Whether a request comes from this server's own pages. Two doors are checked before any route
// sees a request. The Host must be a name the server is known by: a page of another site whose
// name its owner points at this machine (DNS rebinding) is same-origin with itself, and only
// its Host gives it away. And a request that acts (any method but GET, HEAD, OPTIONS and TRACE,
// and every WebSocket upgrade) must not come from a page of another origin, which a browser
// names in Origin and Sec-Fetch-Site whatever the page wants; scripts send neither and pass.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/http_message.hpp"

namespace palaverly::net {

// The host names a Host may carry, with any port, beside IP literals and "localhost", which are
// always known. Names compare without regard to ASCII case, a trailing dot ignored.
class KnownHosts {
 public:
  // This machine's host name, and its first label with ".local" (its name on the local link).
  static KnownHosts ofThisMachine();

  // Fails for what is not a host name (a port, a path, a blank inside); adds nothing then.
  base::Result<void> add(std::string_view name);
  // Comma-separated names, blanks around them dropped (PALAVERLY_ALLOWED_HOSTS); fails with the
  // first entry that is not a host name, having added those before it.
  base::Result<void> addList(std::string_view list);
  // The host of an absolute URL such as "https://chat.example.org/" (PALAVERLY_CHAT_URL).
  base::Result<void> addHostOf(std::string_view url);
  // A machine's host name, and its first label with ".local".
  void addMachine(std::string_view hostName);

  // `host` is a Host field's host without its port.
  bool knows(std::string_view host) const;

 private:
  std::vector<std::string> names_;  // lower-cased, without a trailing dot
};

struct RequestRefusal {
  unsigned status;     // 400, 403 or 421
  std::string reason;  // the answer's text
};

// The Host door: a request without Host, or with an empty one, passes; a Host that is not
// host[:port] is 400, one of a name not known 421.
base::Result<void, RequestRefusal> checkRequestHost(const HttpRequest& request, const KnownHosts& hosts);

// True for a request that acts, which the Origin door applies to.
bool requestActs(const HttpRequest& request);

// The Origin door, whatever the method: fails with the reason when Sec-Fetch-Site says
// cross-site or same-site, or when an Origin is present (every Origin field counts) and is not
// this server's own origin: the scheme of the request (https when a trusted proxy says it came
// over TLS), and the Host's host and port, the scheme's default port filled in where none is
// given, as RFC 6454 compares origins. "null" is no origin of ours.
base::Result<void> checkSameOrigin(const HttpRequest& request);

// Both doors as the connection applies them to every request before it is routed: the Host
// first, then the Origin for a request that acts (403).
base::Result<void, RequestRefusal> checkRequestSource(const HttpRequest& request, const KnownHosts& hosts);

}  // namespace palaverly::net
