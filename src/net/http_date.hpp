#pragma once
// The date forms of HTTP header fields, at one-second granularity and always in UTC.
#include <ctime>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace palaverly::net {

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t when);

// Reads IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and the
// asctime form ("Sun Nov  6 08:49:37 1994"); fails for anything else.
base::Result<std::time_t> parseHttpDate(std::string_view text);

}  // namespace palaverly::net
