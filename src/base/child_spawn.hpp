#pragma once
// Starting a child process without a shell: posix_spawnp with its standard streams on pipes and
// its input on /dev/null, watched through a pidfd. The part of running a child that is plain
// system calls; child_process.cpp reads its pipes and learns its exit with Asio.
#include <string>

#include "base/child_process.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace palaverly::base {

// The running child with the parent's ends of its pipes.
struct Spawned {
  UniqueFd pidfd;
  UniqueFd output;
  UniqueFd error;
};

// Fails with "fork/exec PROGRAM: reason", or "watching PROGRAM: reason" when it started but
// cannot be watched (it is killed then).
Result<Spawned> spawnChild(ChildProcessSpec& spec);

// Blocks, briefly: only for a child whose watch ends before it does.
void killAndReap(int pidfd);

// strerror's and the signal's descriptions, as the messages of this code read them.
std::string errorReason(int error);
std::string signalReason(int signal);

}  // namespace palaverly::base
