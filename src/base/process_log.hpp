#pragma once
// The process log on standard error: "2025/01/31 09:05:07 message", local time, one write per line.
#include <string_view>

namespace palaverly::base {

void logLine(std::string_view message);
// Writes the line, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace palaverly::base
