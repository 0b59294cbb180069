#include "base/process_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/json_writer.hpp"

namespace palaverly::base {
namespace {

// A partial write would let another thread's line in between; the lock keeps each line whole.
std::mutex& stderrMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string linePrefix(std::time_t now) {
  std::tm local{};
  if (!localtime_r(&now, &local)) return {};
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%04lld/%02d/%02d %02d:%02d:%02d ",
                                   static_cast<long long>(local.tm_year) + 1900, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(text, static_cast<std::size_t>(length));
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = linePrefix(std::time(nullptr));
  line.reserve(line.size() + message.size() + 1);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  const std::lock_guard lock(stderrMutex());
  writeAll(STDERR_FILENO, line);
}

std::string quotedForLog(std::string_view text) {
  std::string quoted;
  appendJsonString(quoted, text);
  return quoted;
}

void logFatal(std::string_view message) {
  logLine(message);
  std::fflush(nullptr);
  // No static destructors: they would race the threads still running.
  std::_Exit(1);
}

}  // namespace palaverly::base
