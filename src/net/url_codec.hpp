#pragma once
// Percent-encoding of paths and query strings, as the router and handlers need it.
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

}  // namespace palaverly::net
