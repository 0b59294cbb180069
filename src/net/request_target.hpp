#pragma once
// Splitting request-targets and URI references into their parts. Refused: control bytes,
// malformed %XX escapes, a host byte outside unreserved, sub-delims and ":[]<>\"" (a host
// escapes only non-ASCII bytes and "%25"), a port that is not all digits, userinfo bytes
// outside unreserved, sub-delims and ":%@", and a relative reference whose first segment holds
// a colon. Paths decode every %XX escape; the escaped form is kept as rawPath only when it is
// valid and differs from escapePath's.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_message.hpp"

namespace palaverly::net {

struct UriParts {
  std::string scheme;    // lower-cased; empty for a relative reference
  std::string host;      // decoded, with ":port" when a port separator is present; no userinfo
  std::string opaque;    // what follows "scheme:" when it does not begin with "/"
  std::string path;      // decoded
  std::string rawPath;   // the escaped path when it is a valid encoding other than the default
  std::string rawQuery;  // without "?", still escaped
};

// A request-target in origin-form ("/p?q"), absolute-form ("http://h/p") or "*". A "#" has
// no meaning here: it stays in the path or the query.
base::Result<UriParts> parseRequestUri(std::string_view target);

// Any URI reference, such as an Origin value ("null" and "host:port" included); the fragment
// is checked and dropped.
base::Result<UriParts> parseUriReference(std::string_view text);

// Sets path, rawPath and rawQuery from request.target. Fails when the target is not one a
// request may carry (the connection answers 400).
base::Result<void> fillRequestTarget(HttpRequest& request);

}  // namespace palaverly::net
