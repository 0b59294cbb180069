#pragma once
// Runs a program as a child process and collects what it writes, without holding a thread while
// it runs: the pipes and the exit are watched by the caller's io_context. The program is never
// run through a shell. A program named without a "/" is looked up on the server's own PATH
// (not the one in the child's `environment`); one with a "/" is run from that path.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace palaverly::base {

struct ChildProcessSpec {
  std::string program;
  std::vector<std::string> arguments;    // after argv[0], which is `program`
  std::vector<std::string> environment;  // "NAME=value", the whole environment
};

struct ChildProcessResult {
  std::string standardOutput;
  std::string standardError;
  int exitCode = 0;  // -1 when a signal ended it
  int signal = 0;
  bool coreDumped = false;
};

// Standard output past this many bytes is not collected: the program is killed and the run fails.
inline constexpr std::size_t kStandardOutputLimit = 32 * 1024 * 1024;

// How the program ended and what it wrote; fails when the program cannot be run or its output
// cannot be collected. Standard input is /dev/null and the working directory is the caller's. Standard
// output is kept whole up to `standardOutputLimit`; of standard error the first and the last
// `standardErrorKeep` bytes, with a note of how many were left out between them.
// Terminal cancellation of the awaiting coroutine sends the program SIGTERM, and SIGKILL five
// seconds later; the run still completes when the program has ended and been reaped.
boost::asio::awaitable<Result<ChildProcessResult>> runChildProcess(
    ChildProcessSpec spec, std::size_t standardErrorKeep = 32 * 1024,
    std::size_t standardOutputLimit = kStandardOutputLimit);

// "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
std::string exitDescription(const ChildProcessResult& result);

}  // namespace palaverly::base
