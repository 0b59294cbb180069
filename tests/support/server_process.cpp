#include "server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartPollInterval = 10ms;
constexpr auto kExitPollInterval = 5ms;
// A SIGKILLed child is gone at once; this only guards against a process stuck in the kernel.
constexpr auto kReapDeadline = 10s;
constexpr std::size_t kLogExcerptBytes = 8000;

// What a child that could not become the program writes back before it exits.
struct ChildReport {
  int stage;  // kStageChdir or kStageExec
  int error;
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;
constexpr int kReportFd = 3;

std::string builtServerProgram() {
#ifdef PALAVERLY_BINARY
  return PALAVERLY_BINARY;
#else
  return {};
#endif
}

std::string resolveProgram(const std::string& program) {
  return program.empty() ? builtServerProgram() : program;
}

// Starts from the test's own environment and lets the overrides win: a value replaces or adds,
// while nullopt removes the variable altogether, which is not the same as setting it empty.
std::vector<std::string> environmentStrings(const Environment& overrides) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    merged.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  for (const auto& [name, value] : overrides) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> strings;
  for (const auto& [name, value] : merged) strings.push_back(name + "=" + value);
  return strings;
}

// The pointers lead into the given strings, which must stay alive and unchanged until execve; the
// null pointer marks the end of argv and envp.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A missing file reads as empty, and so does an offset at the end, so callers need not know
// whether the child has written yet.
std::string readFileFrom(const fs::path& path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uintmax_t fileSize(const fs::path& path) {
  std::error_code ignored;
  auto size = fs::file_size(path, ignored);
  return ignored ? 0 : size;
}

std::string logSection(const std::string& log) {
  if (log.empty()) return "\n(the log is empty)";
  std::size_t start = log.size() > kLogExcerptBytes ? log.size() - kLogExcerptBytes : 0;
  return "\n--- log" + std::string(start > 0 ? ", last part" : "") + " ---\n" + log.substr(start) +
         (log.back() == '\n' ? "" : "\n") + "--- end of log ---";
}

// Runs in the forked child of a possibly multi-threaded parent: only async-signal-safe calls,
// on memory prepared before the fork.
[[noreturn]] void becomeProgram(const char* program, char* const* argv, char* const* envp,
                                const char* dir, pid_t parent, int input, int output, int log,
                                int report, std::uint64_t openFileLimit) {
  ::setpgid(0, 0);
  // A test runner that dies must not leave servers holding ports.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Covers a parent that died before the prctl took hold: the child then has another parent and
  // would get no death signal.
  if (::getppid() != parent) ::_exit(127);
  // The signal mask and ignored signals survive execve, so what the test runner blocked or ignored
  // would otherwise hold in the program too.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    ::sigaction(signalNumber, &defaults, nullptr);
  }
  ::dup2(input, 0);
  ::dup2(output, 1);
  ::dup2(log, 2);
  // dup2 yields a copy without close-on-exec, so the flag is set afterwards; it is what closes the
  // pipe when execve succeeds.
  if (report != kReportFd) ::dup2(report, kReportFd);
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  // Sockets of the test process must not stay open in the server, or closing them in the test
  // would not end the connection.
  if (::close_range(kReportFd + 1, ~0U, 0) != 0) {
    for (int fd = kReportFd + 1; fd < 4096; ++fd) ::close(fd);
  }
  if (openFileLimit > 0) {
    const rlimit limit{openFileLimit, openFileLimit};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // The stage begins as chdir and moves on when execve has returned, which it does only on
  // failure.
  ChildReport failure{kStageChdir, 0};
  // Because the directory changes first, a relative program path is resolved against `dir`, not
  // against the directory of the test.
  if (::chdir(dir) == 0) {
    ::execve(program, argv, envp);
    failure.stage = kStageExec;
  }
  failure.error = errno;
  [[maybe_unused]] auto written = ::write(kReportFd, &failure, sizeof failure);
  ::_exit(127);
}

struct Spawned {
  pid_t pid = -1;
  std::string error;
};

// A pid comes back when no failure was reported, otherwise -1 with the reason and no child left to
// reap. Strings and pointer arrays are built before the fork, since the child must not allocate
// memory. The caller owns the pid and has to reap it.
Spawned spawn(const std::string& program, const std::vector<std::string>& arguments,
              const Environment& environment, const fs::path& dir, const fs::path& outputPath,
              const fs::path& logPath, std::uint64_t openFileLimit = 0) {
  if (program.empty()) {
    return {-1,
            "no program given, and the test support library was built without "
            "PALAVERLY_BINARY"};
  }
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envStrings = environmentStrings(environment);
  std::vector<char*> argv = pointersTo(argvStrings);
  std::vector<char*> envp = pointersTo(envStrings);
  std::string dirText = dir.string();

  // Append mode keeps what earlier runs wrote. Close-on-exec keeps these descriptors out of other
  // programs the test process may start meanwhile; the copies that dup2 makes in the child do not
  // carry the flag.
  int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2] = {-1, -1};
  bool ready = output >= 0 && log >= 0 && input >= 0 && ::pipe2(report, O_CLOEXEC) == 0;
  int setupError = errno;
  pid_t parent = ::getpid();
  pid_t pid = -1;
  if (ready) {
    pid = ::fork();
    if (pid == 0) {
      becomeProgram(program.c_str(), argv.data(), envp.data(), dirText.c_str(), parent, input,
                    output, log, report[1], openFileLimit);
    }
    setupError = errno;
  }
  // The parent must give up its write end too; while it held one, the read below would never see
  // the pipe close.
  for (int fd : {output, log, input, report[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid < 0) {
    if (report[0] >= 0) ::close(report[0]);
    return {-1, std::string(ready ? "fork" : "preparing the child's files") +
                    " failed: " + std::strerror(setupError)};
  }
  // Closes the parent's race with the child: signals to the group work from here on.
  ::setpgid(pid, pid);

  // The report pipe closes on a successful execve; a report means the program never ran.
  ChildReport failure{};
  // Three outcomes: a full report means failure, a closed pipe reads as 0 bytes and means that
  // execve went through, and silence for ten seconds is also taken as a started child.
  pollfd waiting{report[0], POLLIN, 0};
  ssize_t got = 0;
  if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kReapDeadline).count())) > 0) {
    got = ::read(report[0], &failure, sizeof failure);
  }
  ::close(report[0]);
  if (got != static_cast<ssize_t>(sizeof failure)) return {pid, {}};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {-1, (failure.stage == kStageChdir ? "cannot enter " + dirText : "cannot run " + program) +
                  ": " + std::strerror(failure.error)};
}

// The exit of `pid` as 128 + signal or the exit code, seen without reaping it, so that the
// pid and its process group stay reserved until the owner reaps.
std::optional<int> peekExit(pid_t pid, std::string* description = nullptr) {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, and WNOHANG returns success with si_pid still 0 when it has
  // not ended; `info` is zeroed beforehand for that test.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (description) *description = "already reaped elsewhere";
    return -1;
  }
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) {
    if (description) *description = "exit code " + std::to_string(info.si_status);
    return info.si_status;
  }
  if (description) {
    *description = "killed by signal " + std::to_string(info.si_status) + " (" +
                   ::strsignal(info.si_status) + ")";
  }
  // Death by SIGKILL, which is 9, gives 137. A program that exits with 137 itself looks the same
  // here; the description tells them apart.
  return 128 + info.si_status;
}

std::optional<int> waitExit(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    if (auto status = peekExit(pid)) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kExitPollInterval);
  }
}

// Kills the child and anything it started in its group, then reaps it.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Waits with a limit and without reaping, whereas a plain waitpid could block the test for good.
  if (!waitExit(pid, Clock::now() + kReapDeadline)) {
    ADD_FAILURE() << "child " << pid << " did not end after SIGKILL";
    return;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Every sanitizer report names itself in one of these.
std::optional<std::size_t> findSanitizerReport(const std::string& log) {
  for (std::string_view marker :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", ": runtime error: "}) {
    std::size_t at = log.find(marker);
    if (at == std::string::npos) continue;
    // Goes back to the start of the line, since the process number or the source position stands
    // in front of the marker. Without an earlier line feed that is offset 0.
    std::size_t lineStart = log.rfind('\n', at);
    return lineStart == std::string::npos ? 0 : lineStart + 1;
  }
  return std::nullopt;
}

void failOnSanitizerReport(const std::string& log) {
  if (auto report = findSanitizerReport(log)) {
    ADD_FAILURE() << "the server's log holds a sanitizer report:\n"
                  << log.substr(*report, kLogExcerptBytes);
  }
}

void makeRemovable(const fs::path& root) {
  std::error_code ignored;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (fs::recursive_directory_iterator
           it(root, fs::directory_options::skip_permission_denied, ignored),
       end;
       it != end; it.increment(ignored)) {
    // A directory gets its permissions before the iterator's next step descends into it. Links are
    // left out because fs::permissions follows them and would change a directory elsewhere.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
}

}  // namespace

TempDir::TempDir() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = ".";
  std::string pattern = (base / "palaverly-test-XXXXXX").string();
  // mkdtemp replaces the six X in place, so `pattern` holds the real name afterwards. On failure
  // path_ stays empty, which the destructor and ServerProcess test for.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary directory from " << pattern << ": "
                  << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code error;
  fs::remove_all(path_, error);
  if (error) {
    // A test may have taken permissions away to provoke a failure.
    makeRemovable(path_);
    fs::remove_all(path_, error);
  }
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it took. The socket
// is closed again, so another process may take the port before the server binds it. A result of 0
// means failure.
std::uint16_t pickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  int error = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    ADD_FAILURE() << "cannot pick a free loopback port: " << std::strerror(error);
    return 0;
  }
  return ntohs(address.sin_port);
}

// Whether `pid` holds the socket that listens on the loopback port.
ClosedPort::ClosedPort() {
  // The socket is bound but never listens, so connections to the port are refused while the number
  // stays taken; closing it in the destructor gives the port back.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot hold a closed loopback port: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool listensOn(pid_t pid, std::uint16_t port) {
  std::vector<std::string> inodes;
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, ":%04X", port);
  // The process's own view of its network, which a service's ProcSubset=pid leaves in place.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode"
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && local.ends_with(portHex)) inodes.push_back("socket:[" + inode + "]");
    }
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code ignored;
    const std::string target = fs::read_symlink(entry.path(), ignored).string();
    if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

std::size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

bool acceptsConnections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!connected && errno == EINPROGRESS) {
    // A full backlog leaves the connect pending; that counts as not ready yet.
    pollfd waiting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A failed connect also wakes the poll, so SO_ERROR decides. The wait is at most 100 ms.
    connected = ::poll(&waiting, 1, 100) > 0 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) {
  if (base_.path().empty()) return;
  workDir_ = base_.path() / "work";
  logPath_ = base_.path() / "stderr.log";
  outputPath_ = base_.path() / "stdout.log";
  std::error_code error;
  fs::create_directory(workDir_, error);
  if (!error && options_.createUploads) fs::create_directory(workDir_ / "uploads", error);
  if (error) ADD_FAILURE() << "cannot prepare " << workDir_ << ": " << error.message();
  if (options_.indexHtml) {
    std::ofstream index(workDir_ / "index.html", std::ios::binary);
    index << *options_.indexHtml;
    if (!index) ADD_FAILURE() << "cannot write index.html into " << workDir_;
  }
  // Three cases for port_: without a PORT entry a free one is picked, a PORT removed or empty
  // means kServerDefaultPort, and other text is parsed.
  auto given = options_.environment.find("PORT");
  if (given == options_.environment.end()) {
    port_ = pickFreePort();
  } else if (!given->second || given->second->empty()) {
    port_ = kServerDefaultPort;
  } else {
    // A PORT that is not a port number is for start-up failure tests; port() is then 0.
    const std::string& text = *given->second;
    unsigned long value = 0;
    // Five digits at most keep stoul from overflowing; 70000 gets this far and is dropped by the
    // range test.
    bool digits = !text.empty() && text.size() <= 5 &&
                  text.find_first_not_of("0123456789") == std::string::npos;
    if (digits) value = std::stoul(text);
    port_ = digits && value >= 1 && value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
  }
}

ServerProcess::~ServerProcess() {
  // Killed first so that the server writes no more; the log is then searched from offset 0, across
  // all runs of this object.
  killChild();
  failOnSanitizerReport(readFileFrom(logPath_, 0));
}

Environment ServerProcess::childEnvironment() const {
  Environment environment = options_.environment;
  // A PORT set to nullopt counts as present and stays removed; a missing entry gets the chosen
  // port. The same holds for the defaults below.
  if (!environment.count("PORT")) environment["PORT"] = std::to_string(port_);
  // Unless a test brings its own agents, they stay silent: the tool exits at once with no output.
  if (!environment.count("PALAVERLY_OPENCLAW")) environment["PALAVERLY_OPENCLAW"] = "/bin/true";
  // A test's pages answer pings only while the test reads them; one that sits unread through a
  // long slow step must not be closed under it. Tests of the keep-alive set their own interval.
  if (!environment.count("PALAVERLY_PING_SECONDS")) environment["PALAVERLY_PING_SECONDS"] = "3600";
  return environment;
}

::testing::AssertionResult ServerProcess::start() {
  if (running()) return ::testing::AssertionFailure() << "the server is already running";
  killChild();
  if (workDir_.empty()) return ::testing::AssertionFailure() << "no working directory";
  if (port_ == 0) {
    return ::testing::AssertionFailure()
           << "no port to wait on (PORT is not a port number); use runToCompletion";
  }
  // A port picked free may be taken by another test program before the server binds it: the
  // server then ends at once, and a port picked again gives it another go.
  const bool portPicked = !options_.environment.count("PORT");
  for (int attempt = 1;; ++attempt) {
    auto started = startOnce();
    if (started || !portPicked || attempt == kStartAttempts ||
        processLog().find("bind: address already in use") == std::string::npos) {
      return started;
    }
    port_ = pickFreePort();
  }
}

::testing::AssertionResult ServerProcess::startOnce() {
  std::string program = resolveProgram(options_.program);
  logStart_ = fileSize(logPath_);
  Spawned child =
      spawn(program, options_.arguments, childEnvironment(), workDir_, outputPath_, logPath_,
            options_.openFileLimit);
  if (child.pid < 0) return ::testing::AssertionFailure() << child.error;
  pid_ = child.pid;
  exitStatus_.reset();

  auto deadline = Clock::now() + options_.startDeadline;
  for (;;) {
    if (exitStatus()) {
      return ::testing::AssertionFailure()
             << program << " ended (" << describeExit()
             << ") before accepting connections on 127.0.0.1:" << port_ << logSection(processLog());
    }
    // Test programs run side by side pick their ports at the same moment; a server that lost
    // the race cannot bind, and until it has exited its test would take the winner for its own.
    // (A listener of the test itself stands in for the server in the harness's own tests.)
    if (acceptsConnections(port_) && (listensOn(pid_, port_) || listensOn(::getpid(), port_))) {
      return ::testing::AssertionSuccess();
    }
    if (Clock::now() >= deadline) {
      killChild();
      return ::testing::AssertionFailure()
             << program << " did not accept connections on 127.0.0.1:" << port_ << " within "
             << options_.startDeadline.count() << " ms; killed" << logSection(processLog());
    }
    std::this_thread::sleep_for(kStartPollInterval);
  }
}

::testing::AssertionResult ServerProcess::restart() {
  // start() refuses while the server runs, so it is stopped first. Port, working directory and its
  // files carry over to the new run.
  killChild();
  return start();
}

// Does nothing without a child. One found still running leaves exitStatus_ empty, so the SIGKILL
// sent here is not reported as an exit.
void ServerProcess::killChild() {
  if (pid_ < 0) return;
  exitStatus();  // an exit of its own stays readable through waitForExit
  killAndReap(pid_);
  pid_ = -1;
}

std::optional<int> ServerProcess::exitStatus() {
  if (!exitStatus_ && pid_ >= 0) exitStatus_ = peekExit(pid_);
  return exitStatus_;
}

// Asks the kernel again instead of using exitStatus_, which has no text for the signal. That works
// while the child is unreaped, which is why waitForLog checks pid_ first.
std::string ServerProcess::describeExit() {
  std::string description = "still running";
  if (pid_ >= 0) peekExit(pid_, &description);
  return description;
}

std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds deadline) {
  if (pid_ < 0) return exitStatus_;
  auto until = Clock::now() + deadline;
  while (!exitStatus() && Clock::now() < until) std::this_thread::sleep_for(kExitPollInterval);
  return exitStatus();
}

// Reaches the server process alone, not its group. The guard matters, because kill with pid -1
// would signal every process the caller may signal.
void ServerProcess::signal(int signalNumber) {
  // An exited but unreaped child still holds its pid, so this never reaches a stranger.
  if (pid_ >= 0) ::kill(pid_, signalNumber);
}

bool ServerProcess::running() { return pid_ >= 0 && !exitStatus(); }

std::string ServerProcess::processLog() const { return readFileFrom(logPath_, logStart_); }

::testing::AssertionResult ServerProcess::waitForLog(std::string_view needle,
                                                     std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  for (;;) {
    // Read the log before looking at the exit, so that the last words of the child count.
    bool ended = !running();
    // `ended` was settled before this read, so when it is true the server has already written its
    // last, and a needle missing here is final.
    std::string log = processLog();
    if (log.find(needle) != std::string::npos) return ::testing::AssertionSuccess();
    if (ended) {
      return ::testing::AssertionFailure()
             << "the server ended (" << (pid_ >= 0 ? describeExit() : "not started")
             << ") without writing \"" << needle << "\"" << logSection(log);
    }
    if (Clock::now() >= until) {
      return ::testing::AssertionFailure() << "no \"" << needle << "\" in the log within "
                                           << deadline.count() << " ms" << logSection(log);
    }
    std::this_thread::sleep_for(kStartPollInterval);
  }
}

RunResult ServerProcess::runToCompletion(std::chrono::milliseconds deadline) const {
  return runToCompletion(workDir_, childEnvironment(), deadline, options_.program,
                         options_.arguments);
}

RunResult ServerProcess::runToCompletion(const fs::path& dir, const Environment& environment,
                                         std::chrono::milliseconds deadline,
                                         const std::string& program,
                                         const std::vector<std::string>& arguments) {
  RunResult result;
  TempDir capture;
  fs::path outputPath = capture.path() / "stdout.log";
  fs::path logPath = capture.path() / "stderr.log";
  std::string resolved = resolveProgram(program);
  Spawned child = spawn(resolved, arguments, environment, dir, outputPath, logPath);
  if (child.pid < 0) {
    result.error = child.error;
    return result;
  }
  result.exitCode = waitExit(child.pid, Clock::now() + deadline);
  if (!result.exitCode) {
    result.error =
        resolved + " still running after " + std::to_string(deadline.count()) + " ms; killed";
  }
  // Needed after a normal exit too: it reaps the child and ends anything left in its group before
  // the files are read.
  killAndReap(child.pid);
  result.output = readFileFrom(outputPath, 0);
  result.log = readFileFrom(logPath, 0);
  failOnSanitizerReport(result.log);
  return result;
}

// Because PALAVERLY_OPENCLAW is set here, childEnvironment does not put /bin/true in its place,
// and the path names no program that could be run.
Environment gatewayEnvironment(const std::string& firstUrl, const std::string& firstToken,
                               const std::string& secondUrl, const std::string& secondToken) {
  return {{"PALAVERLY_HOST1", "here"},
          {"PALAVERLY_HOST2", "there"},
          {"PALAVERLY_GATEWAY1_URL", firstUrl},
          {"PALAVERLY_GATEWAY1_TOKEN", firstToken},
          {"PALAVERLY_GATEWAY2_URL", secondUrl},
          {"PALAVERLY_GATEWAY2_TOKEN", secondToken},
          {"PALAVERLY_OPENCLAW", "/nonexistent/tool"}};
}

}  // namespace palaverly::testing
