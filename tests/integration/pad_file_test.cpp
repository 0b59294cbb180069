// The pad across restarts: pad.json written after each change, at most once per 100 ms in a
// burst, a write still owed made at a clean stop, and a file that does not decode moved aside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


class PadFile : public ::testing::Test {
 protected:
  HttpReply set(std::string_view key, std::string_view value) {
    return httpRequest(server.port(), "POST", "/api/pad",
                       R"({"key":")" + std::string(key) + R"(","value":")" + std::string(value) + R"(","author":"ann"})");
  }
  std::string padBody() {
    HttpReply reply = httpRequest(server.port(), "GET", "/api/pad");
    EXPECT_EQ(reply.status, 200) << reply.describe();
    return reply.body;
  }
  // The file holds what GET answers (which ends in a line feed) within the deadline.
  ::testing::AssertionResult fileCatchesUp(const std::string& body) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (readFile(server.dir() / "pad.json") + "\n" != body) {
      if (std::chrono::steady_clock::now() > until) {
        return ::testing::AssertionFailure() << "pad.json holds " << readFile(server.dir() / "pad.json") << ", not " << body;
      }
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionSuccess();
  }
  ServerProcess server;
};

TEST_F(PadFile, ThePadOutlivesACleanStopAndAKill) {
  ASSERT_TRUE(server.start());
  EXPECT_EQ(set("plan", "line \\\"one\\\"").status, 200);
  EXPECT_EQ(set("who", "ann").status, 200);
  // Owed, not yet written, when the stop comes: the stop writes it.
  EXPECT_EQ(set("last", "before the stop").status, 200);
  server.signal(SIGTERM);
  ASSERT_EQ(server.waitForExit(10s), 0);
  ASSERT_TRUE(server.start());
  const std::string before = padBody();
  EXPECT_NE(before.find(R"("key":"last","value":"before the stop")"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("key":"plan","value":"line \"one\"")"), std::string::npos) << before;

  EXPECT_EQ(set("after", "a kill").status, 200);
  httpRequest(server.port(), "DELETE", "/api/pad?key=who");
  const std::string changed = padBody();
  ASSERT_TRUE(fileCatchesUp(changed));
  ASSERT_TRUE(server.restart());
  EXPECT_EQ(padBody(), changed);  // the stamps too, byte for byte
}

TEST_F(PadFile, ABurstOfSetsCostsOneWriteForEach100Milliseconds) {
  ASSERT_TRUE(server.start());
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, server.dir().c_str(), IN_MOVED_TO), 0);
  auto connection = HttpConnection::connect(server.port());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(connection->send(formatRequest(server.port(), "POST", "/api/pad",
                                               R"({"key":"n","value":")" + std::to_string(i) + R"("})")));
    ASSERT_EQ(connection->readResponse().status, 200);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string last = padBody();
  EXPECT_NE(last.find(R"("value":"199")"), std::string::npos);
  ASSERT_TRUE(fileCatchesUp(last));
  std::this_thread::sleep_for(300ms);  // nothing more is owed: no write follows

  std::size_t writes = 0;
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len != 0 && std::strcmp(event->name, "pad.json") == 0) ++writes;
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  const auto allowed = static_cast<std::size_t>(took / 100ms) + 2;
  EXPECT_GE(writes, 1u);
  EXPECT_LE(writes, allowed) << "200 sets in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
}

TEST_F(PadFile, AFileThatDoesNotDecodeIsMovedAsideLoggedAndThePadStartsEmpty) {
  const std::string bad = R"([{"key":"torn","value":"cut sh)";
  std::ofstream(server.dir() / "pad.json") << bad;
  ASSERT_TRUE(server.start());
  EXPECT_EQ(padBody(), "[]\n");
  EXPECT_NE(server.processLog().find("pad file pad.json not read (not JSON), moved to pad.json.bad-"), std::string::npos)
      << server.processLog();
  std::string aside;
  for (const auto& item : fs::directory_iterator(server.dir())) {
    if (item.path().filename().string().starts_with("pad.json.bad-")) aside = item.path();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(readFile(aside), bad);
  // The pad goes on, and its next write leaves the bad file where it was put.
  EXPECT_EQ(set("fresh", "start").status, 200);
  ASSERT_TRUE(fileCatchesUp(padBody()));
  EXPECT_EQ(readFile(aside), bad);
}

}  // namespace
}  // namespace palaverly::testing
