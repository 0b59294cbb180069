// The pages' keep-alive over real sockets: every page is pinged each interval, and a page that
// stops answering is closed as gone away while the pages that answer stay.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kInterval = 1s;
// The close frame with code 1001, as the server writes it.
const std::string kGoingAwayClose("\x88\x02\x03\xe9", 4);
const std::string kEmptyPing("\x89\x00", 2);

ServerOptions pingingEverySecond() { return {.environment = {{"PALAVERLY_PING_SECONDS", "1"}}}; }

// Reads on every page in turn for `duration`, so that each answers its pings as a browser does.
void keepReading(std::vector<std::unique_ptr<WsClient>>& pages, Clock::duration duration) {
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
    for (auto& page : pages) page->read(20ms);
  }
}

TEST(KeepAlive, APageThatAnswersIsPingedEveryIntervalAndStays) {
  ServerProcess server(pingingEverySecond());
  ASSERT_TRUE(server.start());
  std::vector<std::unique_ptr<WsClient>> pages;
  pages.push_back(WsClient::connect(server.port(), "/ws?user=alice"));
  ASSERT_TRUE(pages.back());

  keepReading(pages, 3500ms);
  EXPECT_GE(pages[0]->pingsReceived(), 3);
  EXPECT_LE(pages[0]->pingsReceived(), 4);
  EXPECT_FALSE(pages[0]->closed()) << pages[0]->error();
}

TEST(KeepAlive, APageThatStopsAnsweringIsClosedWith1001AndTheOthersStay) {
  ServerProcess server(pingingEverySecond());
  ASSERT_TRUE(server.start());
  std::vector<std::unique_ptr<WsClient>> answering;
  for (const char* user : {"/ws?user=alice", "/ws?user=bob"}) {
    answering.push_back(WsClient::connect(server.port(), user));
    ASSERT_TRUE(answering.back());
  }
  // It reads whatever comes and never writes: its pings go unanswered.
  auto silent = StalledWsClient::connect(server.port(), "/ws?user=silent", {}, nullptr, 1 << 16);
  ASSERT_TRUE(silent);

  const auto start = Clock::now();
  bool closed = false;
  Clock::duration tookToClose{};
  std::thread watcher([&] {
    closed = silent->serverClosed(6s);
    tookToClose = Clock::now() - start;
  });
  keepReading(answering, 3500ms);
  watcher.join();

  ASSERT_TRUE(closed) << "the silent page is still open";
  // The first ping finds it heard from (its handshake), the next one not.
  EXPECT_LT(tookToClose, 2 * kInterval + 700ms);
  const std::string& wire = silent->drained();
  ASSERT_GE(wire.size(), kGoingAwayClose.size());
  EXPECT_EQ(wire.substr(wire.size() - kGoingAwayClose.size()), kGoingAwayClose) << escapeBytes(wire);
  EXPECT_NE(wire.find(kEmptyPing), std::string::npos) << escapeBytes(wire);

  for (auto& page : answering) {
    EXPECT_FALSE(page->closed()) << page->error();
    EXPECT_GE(page->pingsReceived(), 3);
  }
  ASSERT_TRUE(answering[0]->sendText(R"({"text":"still here","room":"dm:alice-bob"})"));
  for (auto& page : answering) {
    auto frame = page->read(5s);
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->find("still here"), std::string::npos) << *frame;
  }
}

}  // namespace
}  // namespace palaverly::testing
