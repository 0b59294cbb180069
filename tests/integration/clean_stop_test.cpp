// The stop on SIGTERM and SIGINT with pages connected and messages on their way: every page is
// sent a close frame with 1001, the process ends with status 0 soon after, and the chat log
// holds only whole lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 12;

struct StopCase {
  const char* name;
  int signalNumber;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class CleanStop : public ::testing::TestWithParam<StopCase> {};

// Lines "[YYYY-MM-DD HH:MM:SS] [user] text" each ending in a line feed; the first that is not
// one, or "" when all are.
std::string firstBrokenLine(const std::string& log) {
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    if (end == std::string::npos) return log.substr(start) + " (no line feed)";
    const std::string_view line = std::string_view(log).substr(start, end - start);
    if (line.size() < 25 || line[0] != '[' || line.substr(20, 3) != "] [" ||
        !isTimestampText(line.substr(1, 19)) || line.find("] ", 23) == std::string_view::npos) {
      return std::string(line);
    }
    start = end + 1;
  }
  return {};
}

TEST_P(CleanStop, UnderLoadEveryPageIsClosedWith1001AndTheProcessExitsZero) {
  ServerProcess server({.environment = {{"PALAVERLY_PING_SECONDS", "1"}}});
  ASSERT_TRUE(server.start());
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.push_back(WsClient::connect(server.port(), "/ws?user=p" + std::to_string(i)));
    ASSERT_TRUE(pages.back());
  }

  // Every page reads until the server closes it; half of them send messages meanwhile.
  std::atomic<bool> stopped{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kPages; ++i) {
    readers.emplace_back([&, i] {
      WsClient& page = *pages[i];
      for (int n = 0; !stopped && !page.closed(); ++n) {
        if (i % 2 == 0) {
          const std::string text = "p" + std::to_string(i) + "-" + std::to_string(n) + (n % 20 == 0 ? std::string(5000, 'x') : "");
          if (!page.sendText(R"({"text":")" + text + R"(","room":"dm:p0-p1"})")) break;
        }
        page.read(5ms);
      }
      page.waitClosed(10s);
    });
  }
  std::this_thread::sleep_for(500ms);

  const auto signalled = Clock::now();
  server.signal(GetParam().signalNumber);
  const auto exit = server.waitForExit(10s);
  const auto tookToExit = Clock::now() - signalled;
  stopped = true;
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(exit, 0) << server.processLog();
  EXPECT_LT(tookToExit, 3s);
  for (int i = 0; i < kPages; ++i) {
    EXPECT_EQ(pages[i]->closeCode(), 1001) << "page " << i << ": " << pages[i]->error();
  }
  EXPECT_NE(server.processLog().find("palaverly stopping: signal " + std::to_string(GetParam().signalNumber) + "\n"),
            std::string::npos)
      << server.processLog();
  const std::string log = readFile(server.dir() / "chat.log");
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(firstBrokenLine(log), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanStop,
                         ::testing::Values(StopCase{"Sigterm", SIGTERM}, StopCase{"Sigint", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page that reads nothing holds the stop for the drain's 2 seconds and no longer; meanwhile
// the listener is closed, so a new connection is refused rather than left waiting.
TEST(CleanStopDrain, APageThatDoesNotReadHoldsTheStopForTheDrainOnlyAndNoOneNewGetsIn) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  auto stalled = StalledWsClient::connect(server.port(), "/ws?user=stalled");
  auto sender = WsClient::connect(server.port(), "/ws?user=sender");
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(sender);
  // More than the stalled page's socket takes, so that frames wait for it in the server.
  ASSERT_TRUE(sender->sendText(R"({"text":")" + std::string(8 << 20, 'x') + R"(","room":"dm:sender-stalled"})"));
  ASSERT_TRUE(sender->read(10s));
  // A probe on a connection opened before the stop is told the server is going.
  auto probe = HttpConnection::connect(server.port());
  ASSERT_TRUE(probe && probe->send(formatRequest(server.port(), "GET", "/healthz")));
  EXPECT_EQ(probe->readResponse().body, "ok\n");

  const auto signalled = Clock::now();
  server.signal(SIGTERM);
  ASSERT_TRUE(server.waitForLog("palaverly stopping: signal 15"));
  EXPECT_TRUE(sender->waitClosed(3s));
  EXPECT_EQ(sender->closeCode(), 1001);
  ASSERT_TRUE(probe->send(formatRequest(server.port(), "GET", "/healthz")));
  HttpReply stopping = probe->readResponse();
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(stopping.body, "server is stopping\n");
  bool refused = false;
  while (!refused && server.running() && Clock::now() < signalled + 1500ms) {
    refused = !acceptsConnections(server.port());
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(server.waitForExit(5s), 0);
  const auto tookToExit = Clock::now() - signalled;
  // The drain's 2 s, and time for a process under a sanitizer to end; without the deadline the
  // page would hold it for good.
  EXPECT_GE(tookToExit, 1900ms);
  EXPECT_LT(tookToExit, 4s);
}

}  // namespace
}  // namespace palaverly::testing
