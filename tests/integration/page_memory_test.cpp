// What pages may hold. A join's history is counted with the bytes queued for its page, and the
// unsent bytes of all pages together stay under PALAVERLY_PAGES_MEMORY, the pages holding the
// most closed first; the frames a page has sent in part count with the unfinished requests
// under PALAVERLY_REQUEST_MEMORY. Stalled pages here never read, and a small receive buffer
// keeps the kernel from taking much of what the server sends them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/prometheus_text.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string logLines(int count, std::size_t textBytes, const std::string& room = "") {
  const std::string text(textBytes, 'x');
  std::string log;
  for (int i = 0; i < count; ++i) {
    log += "[2025-01-31 09:05:07] [user" + std::to_string(i) + "] " + (room.empty() ? "" : "[room: " + room + "] ") +
           text + "\n";
  }
  return log;
}

std::unique_ptr<ServerProcess> startWithLog(const std::string& log, Environment environment) {
  ServerOptions options;
  options.environment = std::move(environment);
  auto server = std::make_unique<ServerProcess>(options);
  writeFile(server->dir() / "chat.log", log);
  EXPECT_TRUE(server->start());
  return server;
}

double metric(std::uint16_t port, std::string_view name) {
  auto scraped = scrapeMetrics(port);
  if (!scraped) return -1;
  return scraped->value(name).value_or(-1);
}

// Waits until the server's count of pages is at most `most`; the last count seen.
double pagesConnectedAtMost(std::uint16_t port, double most, std::chrono::milliseconds deadline = 15s) {
  double connected = metric(port, "palaverly_pages_connected");
  for (auto end = Clock::now() + deadline; connected > most && Clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    connected = metric(port, "palaverly_pages_connected");
  }
  return connected;
}

// 100 lines of 64,900 bytes: a history of 6.5 MB a page, which 30 stalled pages would hold
// 195 MB of; the bound keeps two or three of them.
TEST(PagesMemory, PagesThatNeverReadALargeHistoryAreDroppedAndTheMemoryComesBack) {
  constexpr std::size_t kBound = 20 << 20;
  auto server = startWithLog(logLines(100, 64900), {{"PALAVERLY_PAGES_MEMORY", std::to_string(kBound)}});
  [[maybe_unused]] const std::size_t before = residentBytes(server->pid());  // measured in a plain build

  std::vector<std::unique_ptr<StalledWsClient>> stalled;
  for (int i = 0; i < 30; ++i) {
    stalled.push_back(StalledWsClient::connect(server->port(), "/ws?user=stalled" + std::to_string(i)));
    ASSERT_TRUE(stalled.back());
  }
  // A history is 6.5 MB of frames, in a block of up to 8 MiB: at most three fit.
  EXPECT_LE(pagesConnectedAtMost(server->port(), 3), 3);
  EXPECT_GE(metric(server->port(), "palaverly_pages_dropped_memory_total"), 27);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory aside on purpose; the plain build measures. The slack is for
  // the joins' reading of the log, the threads' caches and closes under way.
  const std::size_t held = residentBytes(server->pid());
  EXPECT_LE(held, before + kBound + (48 << 20)) << "grew from " << before << " to " << held;
#endif
  stalled.clear();
  EXPECT_EQ(pagesConnectedAtMost(server->port(), 0), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Once they are gone, the process gives back what they held.
  std::size_t after = residentBytes(server->pid());
  for (auto end = Clock::now() + 10s; after > before + (32 << 20) && Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    after = residentBytes(server->pid());
  }
  EXPECT_LE(after, before + (32 << 20)) << "grew from " << before << " to " << after;
#endif

  // A page that reads still gets the whole history.
  auto page = WsClient::connect(server->port(), "/ws?user=reader");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->readCount(100, 20s).size(), 100u);
}

// One stalled page has a direct room's 6.4 MB as its history, the others none; then the group's
// messages reach them all, one block each however many pages hold it, until the bound is passed.
// The page holding the most goes, and only it: the others hold the same messages, now under it.
// (A history of less than a few megabytes would all go into the kernel's socket buffer.)
TEST(PagesMemory, PastTheBoundThePageHoldingTheMostIsDroppedFirst) {
  constexpr std::size_t kBound = 9 << 20;
  auto server =
      startWithLog(logLines(100, 64000, "dm:big-other"), {{"PALAVERLY_PAGES_MEMORY", std::to_string(kBound)}});
  auto big = StalledWsClient::connect(server->port(), "/ws?user=big");
  ASSERT_TRUE(big);
  std::vector<std::unique_ptr<StalledWsClient>> others;
  for (int i = 0; i < 5; ++i) {
    others.push_back(StalledWsClient::connect(server->port(), "/ws?user=other" + std::to_string(i)));
    ASSERT_TRUE(others.back());
  }
  auto writer = WsClient::connect(server->port(), "/ws?user=writer");
  ASSERT_TRUE(writer);
  const std::string text(64000, 'y');
  for (int i = 0; i < 48; ++i) ASSERT_TRUE(writer->sendText(R"({"text":")" + text + R"("})"));
  EXPECT_EQ(writer->readCount(48, 20s).size(), 48u);

  EXPECT_EQ(pagesConnectedAtMost(server->port(), 6), 6);
  EXPECT_EQ(metric(server->port(), "palaverly_pages_dropped_memory_total"), 1);
  EXPECT_TRUE(big->serverClosed(5s));
  for (auto& page : others) EXPECT_FALSE(page->serverClosed(300ms));
}

// Twelve pages each send 2 MiB of a 3 MiB frame and stop: 36 MiB awaited, 24 MiB held, against
// a bound of 8 MiB. The frame's room is counted from its head, so two fit.
TEST(PagesMemory, FramesSentInPartCountAsUnfinishedRequests) {
  constexpr std::size_t kBound = 8 << 20;
  constexpr std::size_t kFrame = 3 << 20;
  auto server = startWithLog("", {{"PALAVERLY_REQUEST_MEMORY", std::to_string(kBound)}});
  [[maybe_unused]] const std::size_t before = residentBytes(server->pid());  // measured in a plain build
  std::string head = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((kFrame >> shift) & 0xff);
  head += std::string(4, '\0');  // a zero mask
  const std::string part(2 << 20, 'x');

  std::vector<std::unique_ptr<StalledWsClient>> senders;
  for (int i = 0; i < 12; ++i) {
    senders.push_back(StalledWsClient::connect(server->port(), "/ws?user=sender" + std::to_string(i)));
    ASSERT_TRUE(senders.back());
    senders.back()->sendRaw(head + part);  // fails once the server has closed the connection
  }
  const std::size_t fit = kBound / kFrame;
  std::size_t open = senders.size();
  for (auto end = Clock::now() + 15s; open > fit && Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    open = 0;
    for (auto& sender : senders) open += sender->serverClosed(0ms) ? 0 : 1;
  }
  EXPECT_LE(open, fit);
  const double closed = static_cast<double>(senders.size() - open);
  EXPECT_GE(scrapeUntil(server->port(), "palaverly_unfinished_requests_closed_total", {}, closed).value_or(0), closed);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const std::size_t after = residentBytes(server->pid());
  EXPECT_LE(after, before + kBound + (48 << 20)) << "grew from " << before << " to " << after;
#endif

  // A page whose messages arrive as they are sent goes on beside those still held.
  auto page = WsClient::connect(server->port(), "/ws?user=whole");
  ASSERT_TRUE(page);
  const std::string text(100000, 'y');
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(page->sendText(R"({"text":")" + text + R"("})"));
  EXPECT_EQ(page->readCount(20, 20s).size(), 20u);
  EXPECT_FALSE(page->closed());
}

}  // namespace
}  // namespace palaverly::testing
