// Start-up as an operator sees it: the start-up line, the port, and the fatal endings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the server as a child process and checks what its start leaves behind: process-log lines,
// exit status, listening port and files in its working directory. The log is split into lines, and
// each compared line has its date and time checked against this pattern and cut off, so tests
// compare bare messages. Failing starts are provoked by a port already in use, by unusable PORT
// values and by a directory standing where the chat log should be.
const std::regex kLogPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A last line without a newline is kept, while a final newline adds no empty entry: "a\nb" and
  // "a\nb\n" both give two lines, and an empty log gives none.
  while (start < log.size()) {
    auto end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    lines.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The message of a process-log line, after checking its date and time.
std::string messageOf(const std::string& line) {
  std::smatch prefix;
  // match_continuous ties the match to the start of the line; without it a date further along
  // would pass and the text before it would be lost.
  if (!std::regex_search(line, prefix, kLogPrefix, std::regex_constants::match_continuous)) {
    ADD_FAILURE() << "not a process-log line: " << line;
    return line;
  }
  return prefix.suffix();
}

// Holds a listening socket on a loopback port, so that the server finds it taken.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET6, SOCK_STREAM, 0)) {
    // Turning V6ONLY off before bind makes the one socket cover IPv4 as well, so the port is taken
    // for both families.
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Zeroing leaves the port at 0, which asks the kernel for a free one; getsockname then tells
    // which it chose.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin6_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(Startup, WritesTheStartupLineWithItsPortAndServes) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitForLog("listening"));
  auto lines = logLines(server.processLog());
  ASSERT_EQ(lines.size(), 1u) << server.processLog();
  EXPECT_EQ(messageOf(lines[0]), "palaverly listening on :" + std::to_string(server.port()));
  EXPECT_EQ(httpRequest(server.port(), "GET", "/").status, 200);
}

TEST(Startup, ListensOnIPv6AndIPv4) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(server.port());
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Saved at once, because close may overwrite errno.
  int error = errno;
  ::close(fd);
  // Only a machine without IPv6 loopback skips; another connect error, such as a refusal, fails
  // the check below.
  if (connected != 0 && (error == EADDRNOTAVAIL || error == ENETUNREACH)) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_EQ(connected, 0) << std::strerror(error);
  EXPECT_TRUE(acceptsConnections(server.port()));  // IPv4
}

TEST(Startup, UsesPort7777WhenPortIsUnsetOrEmpty) {
  // A foreign listener on the port would make the server's bind fail and could answer the
  // connection checks in its place.
  if (acceptsConnections(7777)) GTEST_SKIP() << "port 7777 is in use here";
  // The empty optional removes PORT from the child's environment, while the empty string sets it
  // to nothing; both must lead to the default.
  for (std::optional<std::string> port : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    ServerOptions options;
    options.environment["PORT"] = port;
    ServerProcess server(options);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitForLog("listening"));
    EXPECT_NE(server.processLog().find("palaverly listening on :7777\n"), std::string::npos);
    EXPECT_TRUE(acceptsConnections(7777));
  }
}

struct FatalCase {
  const char* name;
  std::string port;  // empty: a port that is taken
  std::string fatal;
};

class StartupFailure : public ::testing::TestWithParam<FatalCase> {};

TEST_P(StartupFailure, LogsTheStartupLineThenTheListenerErrorAndExitsWithStatus1) {
  // Lives until the end of the test, so the port stays occupied for the child's whole run.
  TakenPort taken;
  FatalCase c = GetParam();
  std::string port = c.port.empty() ? std::to_string(taken.port()) : c.port;
  // With port 40000 taken, the expected text is "listen tcp :40000: bind: address already in use".
  std::string fatal = c.fatal.empty() ? "listen tcp :" + port + ": bind: address already in use" : c.fatal;

  ServerOptions options;
  options.environment["PORT"] = port;
  ServerProcess server(options);
  RunResult result = server.runToCompletion();
  ASSERT_TRUE(result.error.empty()) << result.error;
  EXPECT_EQ(result.exitCode, 1);
  auto lines = logLines(result.log);
  ASSERT_EQ(lines.size(), 2u) << result.log;
  // The start-up line is written before the outcome of listening is known, so it echoes even an
  // unusable value, as in ":abc".
  EXPECT_EQ(messageOf(lines[0]), "palaverly listening on :" + port);
  EXPECT_EQ(messageOf(lines[1]), fatal);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, StartupFailure,
    ::testing::Values(FatalCase{"taken", "", ""},
                      FatalCase{"not_a_number", "abc", "listen tcp: lookup tcp/abc: unknown port"},
                      FatalCase{"too_large", "99999", "listen tcp: address 99999: invalid port"},
                      FatalCase{"negative", "-1", "listen tcp: address -1: invalid port"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, EndsBeforeListeningWhenTheChatLogCannotBeOpened) {
  ServerProcess server;
  // The constructor has already made the working directory, so the obstacle can be placed before
  // the program runs.
  fs::create_directory(server.dir() / "chat.log");
  RunResult result = server.runToCompletion();
  EXPECT_EQ(result.exitCode, 1);
  auto lines = logLines(result.log);
  // One line only: the chat log is opened before the start-up line is written.
  ASSERT_EQ(lines.size(), 1u) << result.log;
  EXPECT_EQ(messageOf(lines[0]), "open chat.log: is a directory");
}

TEST(Startup, CreatesAnEmptyChatLogWithMode0644AndNothingElse) {
  ServerProcess server;
  // ServerProcess creates uploads by default; removing it shows whether the server would make it
  // again.
  fs::remove_all(server.dir() / "uploads");
  ASSERT_TRUE(server.start());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(server.dir())) names.push_back(entry.path().filename());
  // Directory iteration has no set order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"chat.log", "index.html"}));
  struct stat info{};
  ASSERT_EQ(::stat((server.dir() / "chat.log").c_str(), &info), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. A mask of 022
  // leaves mode 0644, and 077 leaves 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
  EXPECT_EQ(info.st_size, 0);
}

}  // namespace
}  // namespace palaverly::testing
