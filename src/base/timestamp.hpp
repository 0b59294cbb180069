#pragma once
#include <ctime>
#include <string>

namespace palaverly::base {

// The system's timestamp text: local time as 2025-01-31 09:05:07.
std::string timestampText(std::time_t when);
std::string timestampNow();

}  // namespace palaverly::base
