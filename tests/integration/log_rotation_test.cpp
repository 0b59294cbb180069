// A log rotation as the tools do it: chat.log renamed, then SIGHUP. The server goes on with a
// new chat.log, loses and splits no line, and keeps running.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kReopened = "chat log reopened\n";

// The texts of a chat log's lines; a line that is not one whole message fails the test.
std::vector<std::string> readLog(const fs::path& path) {
  const std::string content = readFile(path);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < content.size();) {
    const std::size_t end = content.find('\n', start);
    const std::string line = content.substr(start, end == std::string::npos ? end : end - start);
    const std::size_t textAt = line.find("] ", 23);
    if (end == std::string::npos || line.size() < 25 || line[0] != '[' || line.substr(20, 3) != "] [" ||
        textAt == std::string::npos) {
      ADD_FAILURE() << path.filename() << ": not a whole line: " << line.substr(0, 80);
      break;
    }
    lines.push_back(line.substr(textAt + 2));
    start = end + 1;
  }
  return lines;
}

// The text of a frame the server sent; the texts here have nothing to escape.
std::string textOf(const std::string& frame) {
  constexpr std::string_view key = R"("text":")";
  const std::size_t start = frame.find(key);
  if (start == std::string::npos) return {};
  return frame.substr(start + key.size(), frame.find('"', start + key.size()) - start - key.size());
}

std::size_t countOf(const std::string& haystack, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

// No `to`: a script's message reaches no agent.
HttpReply send(std::uint16_t port, const std::string& text) {
  return httpRequest(port, "POST", "/api/send", R"({"from":"script","text":")" + text + "\"}",
                     {{"Content-Type", "application/json"}});
}

class LogRotation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  fs::path logPath() const { return server.dir() / "chat.log"; }
  fs::path rotatedPath() const { return server.dir() / "chat.log.1"; }

  // Sends SIGHUP and waits for the server to have written `lines` in all of `needle`.
  ::testing::AssertionResult hangUp(std::string_view needle, std::size_t lines) {
    server.signal(SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (countOf(server.processLog(), needle) < lines) {
      if (!server.running()) return ::testing::AssertionFailure() << "the server ended:\n" << server.processLog();
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << "no \"" << needle << "\" in:\n" << server.processLog();
      }
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionSuccess();
  }

  ServerProcess server;
};

// Scripts post without a pause while the log is renamed and the server told: each message lands
// whole in one of the two files, each sender's messages in order across them, the new file's
// after the old's, and a page that joins afterwards gets its history from the new file.
TEST_F(LogRotation, RenamedUnderAStreamEveryMessageIsInOneFileAndJoinsReadTheNewOne) {
  constexpr int kSenders = 3;
  std::atomic<bool> stop = false;
  std::atomic<int> acknowledged = 0;
  std::atomic<bool> renamed = false;
  std::atomic<bool> reopenSeen = false;
  std::vector<int> sent(kSenders, 0);
  // Per sender: messages answered before the rename, and the first one sent once the server
  // had said it reopened.
  std::vector<int> answeredBeforeRename(kSenders, 0);
  std::vector<int> firstAfterReopen(kSenders, -1);
  std::vector<std::string> failures(kSenders);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; !stop; ++i) {
        if (firstAfterReopen[s] < 0 && reopenSeen) firstAfterReopen[s] = i;
        const HttpReply reply = send(server.port(), "s" + std::to_string(s) + "-" + std::to_string(i));
        if (reply.status != 200) {
          failures[s] = reply.describe();
          return;
        }
        sent[s] = i + 1;
        if (!renamed) answeredBeforeRename[s] = i + 1;
        ++acknowledged;
      }
    });
  }
  auto waitFor = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (acknowledged < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };
  waitFor(60);
  renamed = true;
  fs::rename(logPath(), rotatedPath());
  const bool reopened = hangUp(kReopened, 1);
  reopenSeen = true;
  const int atReopen = acknowledged;
  waitFor(atReopen + 60);
  stop = true;
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(reopened) << server.processLog();
  for (const auto& failure : failures) ASSERT_EQ(failure, "");

  const auto old = readLog(rotatedPath());
  const auto fresh = readLog(logPath());
  ASSERT_FALSE(old.empty());
  ASSERT_FALSE(fresh.empty());
  // Sender by sender, the old file's lines then the new file's count up from 0 to what it sent:
  // nothing lost, nothing twice, no line of the old file after one of the new.
  std::map<std::string, int> next;
  std::map<std::string, int> inOld;
  for (const auto* file : {&old, &fresh}) {
    for (const auto& line : *file) {
      const std::string sender = line.substr(0, line.find('-'));
      ASSERT_EQ(line, sender + "-" + std::to_string(next[sender]++)) << "in " << (file == &old ? "old" : "new");
    }
    if (file == &old) inOld = next;
  }
  for (int s = 0; s < kSenders; ++s) {
    const std::string sender = "s" + std::to_string(s);
    EXPECT_EQ(next[sender], sent[s]) << sender;
    // What was answered before the rename is in the old file; what was sent after the reopen,
    // in the new one.
    EXPECT_GE(inOld[sender], answeredBeforeRename[s]) << sender;
    if (firstAfterReopen[s] >= 0) {
      EXPECT_LE(inOld[sender], firstAfterReopen[s]) << sender;
    }
  }

  auto page = WsClient::connect(server.port(), "/ws?user=late");
  ASSERT_TRUE(page);
  std::vector<std::string> history;
  for (const auto& frame : page->readUntilQuiet(500ms, 20s)) history.push_back(textOf(frame));
  const std::size_t expected = std::min<std::size_t>(100, fresh.size());
  EXPECT_EQ(history, std::vector<std::string>(fresh.end() - static_cast<std::ptrdiff_t>(expected), fresh.end()));
}

// Each SIGHUP reopens the same file when nothing renamed it: appends go on in it, and the
// server keeps running.
TEST_F(LogRotation, HangUpsWithoutARenameKeepAppendingToTheSameFile) {
  ASSERT_EQ(send(server.port(), "one").status, 200);
  for (std::size_t i = 1; i <= 3; ++i) ASSERT_TRUE(hangUp(kReopened, i));
  ASSERT_EQ(send(server.port(), "two").status, 200);
  EXPECT_EQ((readLog(logPath())), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(server.running());

  auto page = WsClient::connect(server.port(), "/ws?user=carol");
  ASSERT_TRUE(page);
  const auto history = page->readUntilQuiet(500ms, 20s);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(textOf(history[1]), "two");
}

// A name that cannot be opened as the log (a directory took it): the appends, and the history,
// stay with the renamed file, and the process log says why.
TEST_F(LogRotation, AReopenThatFailsKeepsTheOldFile) {
  ASSERT_EQ(send(server.port(), "one").status, 200);
  fs::rename(logPath(), rotatedPath());
  fs::create_directory(logPath());
  ASSERT_TRUE(hangUp("chat log not reopened, still appending to the old file: open chat.log: is a directory\n", 1));
  ASSERT_EQ(send(server.port(), "two").status, 200);
  EXPECT_EQ((readLog(rotatedPath())), (std::vector<std::string>{"one", "two"}));

  auto page = WsClient::connect(server.port(), "/ws?user=carol");
  ASSERT_TRUE(page);
  const auto history = page->readUntilQuiet(500ms, 20s);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(textOf(history[1]), "two");
}

// The history and search routes read the file the appends go to: after a rotation the new one,
// where a cursor into the old file means nothing.
TEST_F(LogRotation, HistoryAndSearchReadTheNewFile) {
  ASSERT_EQ(send(server.port(), "old message one").status, 200);
  ASSERT_EQ(send(server.port(), "old message two").status, 200);
  const HttpReply before = httpRequest(server.port(), "GET", "/api/history?limit=1");
  ASSERT_EQ(before.status, 200);
  // The old file's second line starts at 47, past where the new file will end.
  ASSERT_NE(before.body.find(R"("next":47})"), std::string::npos) << before.body;

  fs::rename(logPath(), rotatedPath());
  ASSERT_TRUE(hangUp(kReopened, 1));
  ASSERT_EQ(send(server.port(), "new one").status, 200);

  const HttpReply history = httpRequest(server.port(), "GET", "/api/history");
  EXPECT_EQ(history.status, 200);
  EXPECT_NE(history.body.find(R"("text":"new one")"), std::string::npos) << history.body;
  EXPECT_EQ(history.body.find("old message"), std::string::npos) << history.body;

  const HttpReply search = httpRequest(server.port(), "GET", "/api/search?q=ONE");
  EXPECT_EQ(search.status, 200);
  EXPECT_NE(search.body.find(R"("text":"new one")"), std::string::npos) << search.body;
  EXPECT_EQ(search.body.find("old message"), std::string::npos) << search.body;

  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/history?before=47").body, "bad cursor\n");
}

}  // namespace
}  // namespace palaverly::testing
