#pragma once
// The process log on standard error: "2025/01/31 09:05:07 message", local time, one write per line.
#include <string>
#include <string_view>

namespace palaverly::base {

void logLine(std::string_view message);
// A name or text that came from outside, in double quotes with JSON's escapes, so that it can
// neither break the line nor pass for more of it.
std::string quotedForLog(std::string_view text);
// Writes the line, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace palaverly::base
