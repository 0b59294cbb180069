#pragma once
// The token of HTTP's grammar (RFC 9110, section 5.6.2), of which methods and header field
// names are made, and the comma-separated lists of them that fields such as Connection carry.
#include <algorithm>
#include <string_view>

#include "net/http_message.hpp"

namespace palaverly::net {

constexpr bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

constexpr bool isToken(std::string_view text) { return !text.empty() && std::ranges::all_of(text, isTokenChar); }

// `text` without the blanks around it: the optional white space of a field's grammar (blanks and
// tabs), or, where a field is read from a request made by hand, whatever `blanks` says.
std::string_view trimBlanks(std::string_view text, std::string_view blanks = " \t");

// True when a field of that name lists `token` (ASCII case ignored). Every field of the name
// counts: proxies may split one list over several fields.
bool fieldListsToken(const HttpHeaders& headers, std::string_view name, std::string_view token);

}  // namespace palaverly::net
