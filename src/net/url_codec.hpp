#pragma once
// Percent-encoding of paths and query strings, and the clean form of a path, as the router,
// the file server and handlers need them.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace palaverly::net {

// Decodes %XX escapes of a path; fails when an escape is malformed.
base::Result<std::string> decodePath(std::string_view escaped);
// The default escaping of a decoded path (what a Location header carries).
std::string escapePath(std::string_view path);
// A location as a redirect sends it: the bytes beyond ASCII escaped (lower-case hex), the rest,
// escapes included, as they are.
std::string escapeNonAscii(std::string_view text);
// Decodes a query component: %XX escapes, and "+" as a blank; fails when malformed.
base::Result<std::string> decodeQueryComponent(std::string_view escaped);
// The first value of `name` in a raw query string, decoded; nullopt when absent. Not a failure:
// a pair that does not decode is skipped, as if it were not there.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name);

// A rooted path with "." and ".." resolved and repeated slashes collapsed, without a trailing
// slash: "/" for a path with nothing left. ".." at the root stays there, so the result never
// climbs above it.
std::string resolveDotSegments(std::string_view path);
// resolveDotSegments keeping a trailing slash: the form the router redirects unclean paths to.
std::string cleanPath(std::string_view path);

// The last element of a path: trailing slashes dropped, then what follows the last "/"; "/"
// when nothing else is left, and empty for an empty path.
std::string_view lastPathElement(std::string_view path);

}  // namespace palaverly::net
