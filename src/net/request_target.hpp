#pragma once
// Splitting request-targets and URI references into their parts, with the same acceptance
// rules as Go's net/url, so that what is refused and how paths decode stay as clients knew it.
#include <optional>
#include <string>
#include <string_view>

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
std::optional<UriParts> parseRequestUri(std::string_view target);

// Any URI reference, such as an Origin value ("null" and "host:port" included); the fragment
// is checked and dropped.
std::optional<UriParts> parseUriReference(std::string_view text);

// Sets path, rawPath and rawQuery from request.target. False when the target is not one a
// request may carry (the connection answers 400).
bool fillRequestTarget(HttpRequest& request);

}  // namespace palaverly::net
