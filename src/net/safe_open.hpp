#pragma once
// Internal to src/net: how static files are opened. A served tree gives nothing outside itself:
// every step of a path, symbolic links included, must stay beneath its root.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <system_error>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace palaverly::net {

struct OpenedFile {
  base::UniqueFd fd;
  struct stat info {};
};

// The error is the system's, which decides the status of the answer.
using OpenResult = base::Result<OpenedFile, std::error_code>;

// errno as an error code.
std::error_code lastError();

// Opens `path` relative to `dirFd` as it is. Non-blocking, so that a FIFO in the tree cannot
// stall the thread.
OpenResult openFile(int dirFd, const std::string& path);

// Opens `path` relative to the directory `rootFd` only if every step of it, symbolic links
// included, stays within that directory; a path that leads out fails with EXDEV. Absolute links
// are refused even when they point back inside: the root's own name is unknown to the kernel's
// check.
OpenResult openBeneath(int rootFd, const std::string& path, int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK);

}  // namespace palaverly::net
