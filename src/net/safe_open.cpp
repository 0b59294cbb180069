#include "net/safe_open.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace palaverly::net {
namespace {

// The canonical path of what `fd` refers to, as the kernel names it; empty when unknown.
std::string pathOfDescriptor(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(link.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// For kernels without openat2: the path is opened as it is, then refused unless what was opened
// lies within the root. Fails closed when the names cannot be learnt.
int openWithinByPath(int rootFd, const char* path, int flags) {
  const int fd = ::openat(rootFd, path, flags);
  if (fd < 0) return fd;
  const std::string rootPath = pathOfDescriptor(rootFd);
  const std::string openedPath = pathOfDescriptor(fd);
  const bool within = !rootPath.empty() && !openedPath.empty() &&
                      (openedPath == rootPath || rootPath == "/" || openedPath.starts_with(rootPath + "/"));
  if (within) return fd;
  ::close(fd);
  errno = EXDEV;
  return -1;
}

}  // namespace

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

OpenResult openFile(int dirFd, const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::make_error_code(std::errc::no_such_file_or_directory);
  const int fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lastError();
  OpenedFile opened;
  opened.fd = base::UniqueFd(fd);
  if (::fstat(fd, &opened.info) != 0) return lastError();
  return opened;
}

OpenResult openBeneath(int rootFd, const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) return std::make_error_code(std::errc::no_such_file_or_directory);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = -1;
  // EAGAIN: a rename elsewhere raced the check of a "..", which the kernel will not vouch for.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd = static_cast<int>(::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  if (fd < 0 && errno == ENOSYS) fd = openWithinByPath(rootFd, path.c_str(), flags);
  if (fd < 0) return lastError();
  OpenedFile opened;
  opened.fd = base::UniqueFd(fd);
  if (::fstat(fd, &opened.info) != 0) return lastError();
  return opened;
}

}  // namespace palaverly::net
