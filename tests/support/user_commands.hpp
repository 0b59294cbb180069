#pragma once
// The users file's commands, run as an operator runs them: `palaverly user ...` in a directory.
#include <filesystem>
#include <string>
#include <vector>

#include "support/server_process.hpp"

namespace palaverly::testing {

// `palaverly ARGUMENTS` in `dir`, run to its end, with `environment` over the test's own.
RunResult userCommand(const std::filesystem::path& dir, const std::vector<std::string>& arguments,
                      const Environment& environment = {});

// The key `palaverly user add` or `reset` printed: the line after the first.
std::string keyOf(const RunResult& run);

}  // namespace palaverly::testing
