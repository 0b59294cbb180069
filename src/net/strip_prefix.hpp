#pragma once
#include <optional>
#include <string_view>

#include "net/http_message.hpp"

namespace palaverly::net {

// A copy of the request with `prefix` removed from its path and from its escaped path;
// nullopt when either does not begin with it. That is no match, not a failure (the caller
// answers 404).
std::optional<HttpRequest> stripPrefix(const HttpRequest& request, std::string_view prefix);

}  // namespace palaverly::net
