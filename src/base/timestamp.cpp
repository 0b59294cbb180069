/*
 * Formats a time as local, zero-padded text, and gives an empty string when the conversion fails.
 */
#include "base/timestamp.hpp"

#include <cstdio>

namespace palaverly::base {

std::string timestampText(std::time_t when) {
  std::tm local{};
  if (!localtime_r(&when, &local)) return {};  // a year beyond int: no real clock gives one
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025-01.
  const int length = std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d",
                                   static_cast<long long>(local.tm_year) + 1900, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(text, static_cast<std::size_t>(length));
}

std::string timestampNow() { return timestampText(std::time(nullptr)); }

}  // namespace palaverly::base
