#pragma once
// Percent-encoding of paths and query strings, and the clean form of a path, as the router,
// the file server and handlers need them.
#include <optional>
#include <string>
#include <string_view>

namespace palaverly::net {

// Decodes %XX escapes of a path; nullopt when an escape is malformed.
std::optional<std::string> decodePath(std::string_view escaped);
// The default escaping of a decoded path (what a Location header carries).
std::string escapePath(std::string_view path);
// Decodes a query component: %XX escapes, and "+" as a blank; nullopt when malformed.
std::optional<std::string> decodeQueryComponent(std::string_view escaped);
// The first value of `name` in a raw query string, decoded; nullopt when absent.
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
