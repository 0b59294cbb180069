#pragma once
// The server run as a real child process in a fresh temporary directory, the way an operator
// runs it: its own working directory, PORT in the environment, stderr kept in a file that a
// test can read at any time. The child is always killed and reaped, also when a test ends
// early through ASSERT.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palaverly::testing {

// Names set over the test's own environment; nullopt removes the name.
using Environment = std::map<std::string, std::optional<std::string>>;

// The port the server takes when PORT is unset or empty.
inline constexpr std::uint16_t kServerDefaultPort = 7777;

inline constexpr std::string_view kDefaultIndexHtml =
    "<!doctype html>\n<title>palaverly test page</title>\n<p>test page</p>\n";

// The agents on two gateways: Zarel and Ovet on the machine "here", Ulvo on "there", and no
// agent tool to fall back on.
Environment gatewayEnvironment(const std::string& firstUrl, const std::string& firstToken,
                               const std::string& secondUrl, const std::string& secondToken);

struct ServerOptions {
  // Empty: the palaverly binary built alongside the tests.
  std::string program{};
  std::vector<std::string> arguments{};
  // PORT given here is used as it is instead of a picked free port; port() then follows it:
  // kServerDefaultPort when unset or empty, 0 when it is not a port number. Without
  // PALAVERLY_OPENCLAW here the agents are /bin/true: they answer nothing. Without
  // PALAVERLY_PING_SECONDS pages are pinged once an hour, so that pages left unread are kept.
  Environment environment;
  // nullopt: no index.html is written.
  std::optional<std::string> indexHtml = std::string(kDefaultIndexHtml);
  bool createUploads = true;
  // The child's limit on open files (soft and hard), for tests of running out of them; 0 leaves
  // the test's own.
  std::uint64_t openFileLimit = 0;
  // Start-up under AddressSanitizer is slow.
  std::chrono::milliseconds startDeadline = std::chrono::seconds(20);
};

struct RunResult {
  std::optional<int> exitCode;  // 128 + signal when killed; nullopt when `error` is set
  std::string log;              // everything written to stderr
  std::string output;           // everything written to stdout
  std::string error;            // could not start, or still running at the deadline
};

// A directory removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A loopback port that was free a moment ago: bound with port 0, read back, released.
std::uint16_t pickFreePort();

// A loopback port that refuses connections for as long as this lives: bound and never
// listening, so that no test program running beside this one can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// True when a TCP connection to 127.0.0.1:port is accepted.
bool acceptsConnections(std::uint16_t port);

// The resident memory of a process (VmRSS), in bytes; 0 when it cannot be read.
std::size_t residentBytes(pid_t pid);

class ServerProcess {
 public:
  // Prepares the directory and the port; the child starts with start(), so that a test can
  // put files into dir() first.
  explicit ServerProcess(ServerOptions options = {});
  // SIGKILL, reap, remove the directory. A sanitizer report in the log fails the test.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the child and waits until 127.0.0.1:port() accepts a connection. Fails with the exit
  // status and the log when the child ends first, or when the deadline passes (the child is
  // then killed).
  ::testing::AssertionResult start();
  // Kills the running child and starts a new one in the same directory on the same port.
  ::testing::AssertionResult restart();

  // The exit code, or 128 + signal; nullopt while still running at the deadline.
  std::optional<int> waitForExit(std::chrono::milliseconds deadline);
  void signal(int signalNumber);
  bool running();
  pid_t pid() const { return pid_; }

  const std::filesystem::path& dir() const { return workDir_; }
  std::uint16_t port() const { return port_; }

  // What the child of the latest start() wrote to stderr; earlier runs are left out.
  std::string processLog() const;
  // Waits until processLog() contains `needle`; fails with the log at the deadline or as soon
  // as the child has ended without writing it.
  ::testing::AssertionResult waitForLog(
      std::string_view needle, std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Runs the program to its end in dir() with this object's environment and port, without
  // waiting for a listener: for start-up failures. A sanitizer report in its stderr fails the
  // test, as in the destructor.
  RunResult runToCompletion(std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

  // The same for any directory; `environment` is applied over the test's own and nothing is
  // added to it. An empty program means the palaverly binary.
  static RunResult runToCompletion(const std::filesystem::path& dir, const Environment& environment,
                                   std::chrono::milliseconds deadline,
                                   const std::string& program = {},
                                   const std::vector<std::string>& arguments = {});

 private:
  static constexpr int kStartAttempts = 5;
  ::testing::AssertionResult startOnce();
  Environment childEnvironment() const;
  void killChild();
  std::optional<int> exitStatus();
  std::string describeExit();

  ServerOptions options_;
  TempDir base_;
  std::filesystem::path workDir_;
  std::filesystem::path logPath_;
  std::filesystem::path outputPath_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::uintmax_t logStart_ = 0;
};

}  // namespace palaverly::testing
