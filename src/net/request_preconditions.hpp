#pragma once
// Internal to src/net: the conditional requests of static files (RFC 9110, section 13). No
// entity tags are made here, so only "*" matches one; the modification time is the validator.
#include <ctime>
#include <optional>
#include <string_view>

#include "net/http_message.hpp"

namespace palaverly::net {

enum class Condition { none, holds, fails };

enum class Verdict { proceed, notModified, preconditionFailed };

// The precedence of RFC 9110 section 13.2.2. `modified` none: the time is not known.
Verdict checkPreconditions(const HttpRequest& request, std::optional<std::time_t> modified);

// If-Modified-Since alone, for a listing, which has no other validator.
Condition checkIfModifiedSince(const HttpRequest& request, std::optional<std::time_t> modified);

// The Range field, unless an If-Range validator says the client's copy is stale.
std::string_view rangeToHonour(const HttpRequest& request, std::optional<std::time_t> modified);

// The first value of a field, trimmed; empty when absent.
std::string_view field(const HttpRequest& request, std::string_view name);

// The blanks trimmed from a static file's fields and their elements.
inline constexpr std::string_view kFieldBlanks = " \t\r\n";

}  // namespace palaverly::net
