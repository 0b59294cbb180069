#pragma once
// The token of HTTP's grammar (RFC 9110, section 5.6.2), of which methods and header field
// names are made.
#include <algorithm>
#include <string_view>

namespace palaverly::net {

constexpr bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

constexpr bool isToken(std::string_view text) { return !text.empty() && std::ranges::all_of(text, isTokenChar); }

}  // namespace palaverly::net
