#include "base/child_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"

namespace palaverly::base {

std::string errorReason(int error) {
  const char* description = strerrordesc_np(error);
  return lowerFirst(description ? description : "error " + std::to_string(error));
}

std::string signalReason(int signal) {
  const char* description = sigdescr_np(signal);
  return lowerFirst(description ? description : "signal " + std::to_string(signal));
}

namespace {

Error startError(const std::string& program, int error) {
  return failure("fork/exec " + program + ": " + errorReason(error));
}

// The child's descriptors 0 to 2 are set from these ends; one of them already sitting there
// (a server started with a standard stream closed) would be overwritten before it is copied.
Result<void> moveAboveStandard(UniqueFd& fd, const std::string& program) {
  if (fd.get() > STDERR_FILENO) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return startError(program, errno);
  fd.reset(moved);
  return {};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe(const std::string& program) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return startError(program, errno);
  Pipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    if (auto moved = moveAboveStandard(*end, program); !moved) return std::move(moved).error();
  }
  return pipe;
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// exec would silently cut these at the NUL.
bool holdsNulAnywhere(const ChildProcessSpec& spec) {
  const auto anyNul = [](const std::vector<std::string>& texts) {
    return std::any_of(texts.begin(), texts.end(),
                       [](const std::string& t) { return holdsNul(t); });
  };
  return holdsNul(spec.program) || anyNul(spec.arguments) || anyNul(spec.environment);
}

std::vector<char*> nullTerminated(std::vector<std::string>& texts, std::string* first = nullptr) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 2);
  if (first) pointers.push_back(first->data());
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// One of posix_spawn's setting objects, destroyed as it was made.
template <class T, int (*kInit)(T*), int (*kDestroy)(T*)>
class SpawnSetting {
 public:
  SpawnSetting() { kInit(&setting_); }
  ~SpawnSetting() { kDestroy(&setting_); }
  SpawnSetting(const SpawnSetting&) = delete;
  SpawnSetting& operator=(const SpawnSetting&) = delete;
  T* get() { return &setting_; }

 private:
  T setting_;
};

using SpawnActions =
    SpawnSetting<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnSetting<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

void killAndReap(int pidfd) {
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  // Asio makes the descriptor non-blocking, and waitid on such a pidfd does not wait.
  const int flags = ::fcntl(pidfd, F_GETFL);
  if (flags >= 0) ::fcntl(pidfd, F_SETFL, flags & ~O_NONBLOCK);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

Result<Spawned> spawnChild(ChildProcessSpec& spec) {
  if (holdsNulAnywhere(spec)) return startError(spec.program, EINVAL);
  auto outputPipe = makePipe(spec.program);
  if (!outputPipe) return std::move(outputPipe).error();
  auto errorPipe = makePipe(spec.program);
  if (!errorPipe) return std::move(errorPipe).error();
  Pipe& output = *outputPipe;
  Pipe& error = *errorPipe;

  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), output.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), error.write.get(), STDERR_FILENO);
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Descriptors the server's libraries open without O_CLOEXEC (Asio's sockets) stay out too.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // The server ignores SIGPIPE and may block signals in its threads; the program expects
  // neither. All signals are set back, the two glibc keeps for itself too: sigfillset leaves
  // those out, and posix_spawn would then hand them on ignored.
  SpawnAttributes attributes;
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv = nullTerminated(spec.arguments, &spec.program);
  std::vector<char*> envp = nullTerminated(spec.environment);
  pid_t pid = -1;
  // A program named without a "/" is looked up on the server's PATH; one with a "/" is run as named.
  const int spawnError = ::posix_spawnp(&pid, spec.program.c_str(), actions.get(), attributes.get(),
                                        argv.data(), envp.data());
  if (spawnError != 0) return startError(spec.program, spawnError);

  UniqueFd pidfd(pidfdOpen(pid));
  if (pidfd.get() < 0) {
    const int openFailure = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failure("watching " + spec.program + ": " + errorReason(openFailure));
  }
  return Spawned{std::move(pidfd), std::move(output.read), std::move(error.read)};
}

}  // namespace palaverly::base
