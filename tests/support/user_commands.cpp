/*
 * Runs the program's commands to their end in a given directory and picks the key out of their
 * output.
 */
#include "support/user_commands.hpp"

#include <chrono>

namespace palaverly::testing {

RunResult userCommand(const std::filesystem::path& dir, const std::vector<std::string>& arguments,
                      const Environment& environment) {
  return ServerProcess::runToCompletion(dir, environment, std::chrono::seconds(30), {}, arguments);
}

std::string keyOf(const RunResult& run) {
  // Without a newline, npos + 1 wraps to 0.
  const std::size_t start = run.output.find('\n') + 1;
  return run.output.substr(start, run.output.find('\n', start) - start);
}

}  // namespace palaverly::testing
