// The server under load and when things break around it: many pages at once, pages that vanish
// while messages go out, the process killed mid-stream, and no file descriptors left. Every
// workload here is bounded and runs over loopback; deadlines are generous so that a hang fails
// instead of stalling the run.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A room of people only, so that no agent is asked and pages see nothing but the messages.
// A room that reaches no agent; every page joins as its "reader", one of its people, so that
// each of its frames reaches every page.
constexpr std::string_view kPeopleRoom = "dm:sender-reader";
constexpr std::string_view kReader = "/ws?user=reader";

std::string textFrame(std::string_view text) {
  return R"({"text":")" + std::string(text) + R"(","room":")" + std::string(kPeopleRoom) + "\"}";
}

// "s3-17": the 18th message of sender 3.
std::string messageText(int sender, int i) { return "s" + std::to_string(sender) + "-" + std::to_string(i); }

// The text of a frame the server sent, or "" when it holds none. The texts here have nothing
// to escape; std::regex is no help, it recurses per character and long texts overflow the stack.
std::string textOf(const std::string& frame) {
  constexpr std::string_view key = R"("text":")";
  const std::size_t start = frame.find(key);
  if (start == std::string::npos) return {};
  const std::size_t end = frame.find('"', start + key.size());
  return end == std::string::npos ? std::string() : frame.substr(start + key.size(), end - start - key.size());
}

// The text of a log line "[YYYY-MM-DD HH:MM:SS] [user] text", or nullopt when it is not one.
std::optional<std::string> logLineText(std::string_view line) {
  if (line.size() < 25 || line[0] != '[' || line.substr(20, 3) != "] [" || !isTimestampText(line.substr(1, 19))) {
    return std::nullopt;
  }
  const std::size_t userEnd = line.find("] ", 23);
  if (userEnd == std::string_view::npos || userEnd == 23) return std::nullopt;
  std::string_view text = line.substr(userEnd + 2);
  // The room of a direct message goes before its text.
  if (text.starts_with("[room: ")) text.remove_prefix(text.find("] ") + 2);
  return std::string(text);
}

struct LogLines {
  std::vector<std::string> texts;  // of every well-formed message line, in file order
  std::vector<std::string> broken;  // lines that are not one whole message
};

// The chat log as lines; a last line without its line feed counts as broken.
LogLines readLog(const fs::path& path) {
  LogLines lines;
  std::string content = readFile(path);
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      lines.broken.push_back(content.substr(start) + " (no line feed)");
      break;
    }
    std::string one = content.substr(start, end - start);
    if (auto text = logLineText(one)) {
      lines.texts.push_back(std::move(*text));
    } else {
      lines.broken.push_back(std::move(one));
    }
    start = end + 1;
  }
  return lines;
}

// `count` pages joined as readers of the room.
std::vector<std::unique_ptr<WsClient>> joinPages(std::uint16_t port, int count, std::string_view) {
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int p = 0; p < count; ++p) {
    pages.push_back(WsClient::connect(port, kReader));
    if (!pages.back()) break;
  }
  return pages;
}

// A marker that every page has seen shows that all are in the room and every frame before it
// has been read.
void waitUntilAllJoined(std::vector<std::unique_ptr<WsClient>>& pages, std::string_view marker);

// Runs `work(i)` for i in [0, count) on `threads` threads.
template <typename Work>
void inParallel(int count, int threads, Work work) {
  std::vector<std::thread> pool;
  std::atomic<int> nextIndex{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = nextIndex++; i < count; i = nextIndex++) work(i);
    });
  }
  for (auto& thread : pool) thread.join();
}

void waitUntilAllJoined(std::vector<std::unique_ptr<WsClient>>& pages, std::string_view marker) {
  ASSERT_TRUE(pages.back()->sendText(textFrame(marker)));
  inParallel(static_cast<int>(pages.size()), 8, [&](int p) {
    for (;;) {
      auto frame = pages[p]->read(60s);
      if (!frame) {
        ADD_FAILURE() << "page " << p << " never saw the marker";
        return;
      }
      if (textOf(*frame) == marker) return;
    }
  });
}

// Every page gets every message, all in one order that keeps each sender's own order, and the log
// holds each of them as one whole line.
TEST(Load, TwoHundredPagesAndFiveHundredMessagesLoseNothingAndShareOneOrder) {
  constexpr int kPages = 200;
  constexpr int kSenders = 10;
  constexpr int kPerSender = 50;
  constexpr int kMessages = kSenders * kPerSender;
  ServerProcess server;
  ASSERT_TRUE(server.start());
  auto pages = joinPages(server.port(), kPages, "p");
  ASSERT_EQ(pages.size(), static_cast<std::size_t>(kPages));
  waitUntilAllJoined(pages, "everyone in");

  // The first pages send, each from its own thread, all at once.
  inParallel(kSenders, kSenders, [&](int s) {
    for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE(pages[s]->sendText(textFrame(messageText(s, i))));
  });

  std::vector<std::vector<std::string>> seen(kPages);
  inParallel(kPages, 8, [&](int p) { seen[p] = pages[p]->readCount(kMessages, 60s); });
  ASSERT_EQ(seen[0].size(), static_cast<std::size_t>(kMessages));
  for (int p = 1; p < kPages; ++p) {
    ASSERT_EQ(seen[p], seen[0]) << "page " << p << " saw another order or fewer messages";
  }
  std::vector<int> nextOf(kSenders, 0);
  for (const auto& frame : seen[0]) {
    const std::string text = textOf(frame);
    ASSERT_EQ(text.front(), 's') << frame;
    const int s = std::stoi(text.substr(1));
    EXPECT_EQ(text, messageText(s, nextOf[s]++)) << "a sender's messages overtook one another";
  }

  LogLines log = readLog(server.dir() / "chat.log");
  EXPECT_TRUE(log.broken.empty()) << "first broken line: " << log.broken.front();
  std::multiset<std::string> logged(log.texts.begin(), log.texts.end());
  std::multiset<std::string> sent{"everyone in"};
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kPerSender; ++i) sent.insert(messageText(s, i));
  }
  EXPECT_EQ(logged, sent);
}

// Pages join while four senders post as fast as they can: each page's frames, history and live,
// are the end of chat.log in the log's order, with no message twice and none missing.
TEST(Load, PagesJoiningWhileOthersPostGetEachMessageOnceInTheLogsOrder) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 150;
  constexpr int kJoiners = 30;
  ServerProcess server;
  ASSERT_TRUE(server.start());
  auto senders = joinPages(server.port(), kSenders, "s");
  ASSERT_EQ(senders.size(), static_cast<std::size_t>(kSenders));
  std::thread posting([&] {
    inParallel(kSenders, kSenders, [&](int s) {
      for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE(senders[s]->sendText(textFrame(messageText(s, i))));
    });
  });
  std::vector<std::unique_ptr<WsClient>> joiners;
  for (int j = 0; j < kJoiners; ++j) {
    joiners.push_back(WsClient::connect(server.port(), kReader));
    ASSERT_TRUE(joiners.back());
    std::this_thread::sleep_for(2ms);
  }
  posting.join();
  ASSERT_TRUE(senders[0]->sync());
  ASSERT_TRUE(senders[0]->sendText(textFrame("the end")));

  std::vector<std::vector<std::string>> seen(kJoiners);
  inParallel(kJoiners, 8, [&](int j) {
    while (auto frame = joiners[j]->read(60s)) {
      seen[j].push_back(textOf(*frame));
      if (seen[j].back() == "the end") return;
    }
  });
  // Read once a page has seen the last message: a line is written before it is sent.
  std::vector<std::string> log = readLog(server.dir() / "chat.log").texts;
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kSenders * kPerSender + 1));
  for (int j = 0; j < kJoiners; ++j) {
    ASSERT_FALSE(seen[j].empty()) << "page " << j;
    ASSERT_EQ(seen[j].back(), "the end") << "page " << j;
    ASSERT_LE(seen[j].size(), log.size()) << "page " << j;
    const std::vector<std::string> tail(log.end() - static_cast<std::ptrdiff_t>(seen[j].size()), log.end());
    EXPECT_EQ(seen[j], tail) << "page " << j << " saw " << seen[j].size() << " messages";
    EXPECT_GE(seen[j].size(), 100u) << "page " << j;
  }
}

// Pages, the send API and the pad at once, with every message handed to agents: the hub, the
// pad and dispatch shared by many tasks (the ThreadSanitizer run watches them here).
TEST(Load, ManyTasksAtOnceShareTheHubThePadAndDispatch) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 10;
  ServerProcess server;  // its agents answer nothing
  ASSERT_TRUE(server.start());
  inParallel(kThreads, kThreads, [&](int t) {
    auto page = WsClient::connect(server.port(), kReader);
    ASSERT_TRUE(page);
    for (int i = 0; i < kRounds; ++i) {
      const std::string id = std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(httpRequest(server.port(), "POST", "/api/pad", R"({"key":"k)" + id + R"(","value":"v"})").status, 200);
      if (i % 2 == 1) {
        EXPECT_EQ(httpRequest(server.port(), "DELETE", "/api/pad?key=k" + id).status, 200);
      }
      EXPECT_EQ(httpRequest(server.port(), "POST", "/api/send", R"({"from":"bot","text":"m)" + id + R"(","to":"ovet"})").status,
                200);
      EXPECT_TRUE(page->sendText(R"({"text":"g)" + id + "\"}"));  // to every agent
      EXPECT_EQ(httpRequest(server.port(), "GET", "/api/pad").status, 200);
    }
    page->readUntilQuiet(300ms, 30s);
  });

  const std::string listing = httpRequest(server.port(), "GET", "/api/pad").body;
  std::set<std::string> logged;
  LogLines log = readLog(server.dir() / "chat.log");
  EXPECT_TRUE(log.broken.empty());
  logged.insert(log.texts.begin(), log.texts.end());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string id = std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(listing.find(R"("key":"k)" + id + "\"") != std::string::npos, i % 2 == 0) << id;
      EXPECT_TRUE(logged.contains("m" + id)) << id;
      EXPECT_TRUE(logged.contains("g" + id)) << id;
    }
  }
}

// Pages that go away in the middle of a stream of broadcasts, some with unread frames (their
// kernel answers with a reset), cost the pages that stay nothing.
TEST(Load, PagesThatVanishMidBroadcastCostTheOthersNothing) {
  constexpr int kStaying = 5;
  constexpr int kVanishing = 60;
  constexpr int kMessages = 300;
  ServerProcess server;
  ASSERT_TRUE(server.start());
  auto staying = joinPages(server.port(), kStaying, "stay");
  auto vanishing = joinPages(server.port(), kVanishing, "ghost");
  ASSERT_EQ(staying.size(), static_cast<std::size_t>(kStaying));
  ASSERT_EQ(vanishing.size(), static_cast<std::size_t>(kVanishing));
  waitUntilAllJoined(staying, "everyone in");
  waitUntilAllJoined(vanishing, "ghosts in");
  for (auto& page : staying) ASSERT_EQ(textOf(page->read(10s).value_or("")), "ghosts in");

  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(staying[0]->sendText(textFrame(messageText(0, i))));
  });
  // Half of them read a little first and close properly; the rest just drop their socket.
  for (int g = 0; g < kVanishing; ++g) {
    if (g % 2 == 0) {
      vanishing[g]->readCount(1 + g, 5s);
      vanishing[g]->close(2s);
    }
    vanishing[g].reset();
    std::this_thread::sleep_for(2ms);
  }
  sender.join();

  for (int p = 0; p < kStaying; ++p) {
    auto got = staying[p]->readCount(kMessages, 60s);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages)) << "page " << p;
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(textOf(got[i]), messageText(0, i)) << "page " << p;
  }
  // And the server takes newcomers as before.
  auto late = WsClient::connect(server.port(), kReader);
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->sendText(textFrame("after")));
  auto history = late->readCount(101, 20s);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(textOf(history.back()), "after");
}

// Killed while pages send as fast as they can, the server leaves a log of whole lines holding
// every message that a page saw broadcast, and after a restart replays that log's end as history
// and appends after it.
TEST(Load, KilledUnderLoadTheLogHoldsWholeLinesAndTheServerRestartsWithItsHistory) {
  constexpr int kSenders = 6;
  ServerProcess server;
  ASSERT_TRUE(server.start());
  auto senders = joinPages(server.port(), kSenders, "s");
  auto watcher = WsClient::connect(server.port(), kReader);
  ASSERT_EQ(senders.size(), static_cast<std::size_t>(kSenders));
  ASSERT_TRUE(watcher);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      // A long text now and then, so that some appends are large. The senders read nothing, so
      // the stream stays well below what a page may have queued before it is dropped.
      for (int i = 0; !stop; ++i) {
        std::string text = messageText(s, i) + (i % 50 == 0 ? " " + std::string(20000, 'x') : "");
        if (!senders[s]->sendText(textFrame(text))) break;
      }
    });
  }
  // Whatever the watcher has seen was logged before it went out.
  std::vector<std::string> broadcast;
  while (broadcast.size() < 400) {
    auto frame = watcher->read(20s);
    if (!frame) break;
    broadcast.push_back(textOf(*frame));
  }
  server.signal(SIGKILL);
  const auto exit = server.waitForExit(10s);
  stop = true;
  for (auto& thread : threads) thread.join();
  senders.clear();
  watcher.reset();
  ASSERT_EQ(broadcast.size(), 400u) << "the stream stopped early";
  EXPECT_EQ(exit, 128 + SIGKILL);

  LogLines before = readLog(server.dir() / "chat.log");
  EXPECT_TRUE(before.broken.empty()) << before.broken.size() << " broken lines, the first: "
                                     << before.broken.front().substr(0, 200);
  std::set<std::string> logged(before.texts.begin(), before.texts.end());
  for (const auto& text : broadcast) EXPECT_TRUE(logged.contains(text)) << "broadcast but not logged: " << text.substr(0, 40);

  ASSERT_TRUE(server.restart());
  auto page = WsClient::connect(server.port(), kReader);
  ASSERT_TRUE(page);
  auto history = page->readUntilQuiet(500ms, 20s);
  ASSERT_EQ(history.size(), std::min<std::size_t>(100, before.texts.size()));
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(textOf(history[i]), before.texts[before.texts.size() - history.size() + i]);
  }
  ASSERT_TRUE(page->sendText(textFrame("after the restart")));
  EXPECT_EQ(textOf(page->read(10s).value_or("")), "after the restart");
  LogLines after = readLog(server.dir() / "chat.log");
  EXPECT_TRUE(after.broken.empty());
  ASSERT_EQ(after.texts.size(), before.texts.size() + 1);
  EXPECT_EQ(after.texts.back(), "after the restart");
}

// On a server with a single thread, a page that sends without a pause would keep that thread
// for itself if its session read on while bytes were there: every other page would starve.
TEST(Load, APageThatNeverPausesLeavesTheOtherPagesTheirTurn) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // The child takes this thread's CPU set, and the server runs one thread per CPU it may use.
  ServerProcess server;
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const auto started = server.start();
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
  ASSERT_TRUE(started);

  auto flooder = WsClient::connect(server.port(), "/ws?user=flooder");
  auto other = WsClient::connect(server.port(), "/ws?user=other");
  ASSERT_TRUE(flooder && other);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (int i = 0; !stop && flooder->sendText(R"({"room":"dm:nobody-here","text":"flood )" + std::to_string(i) + "\"}");) ++i;
  });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(other->sendText(R"({"room":"dm:nobody-here","text":"mine"})"));
  bool answered = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !answered && std::chrono::steady_clock::now() < until;) {
    auto frame = other->read(1s);
    answered = frame && frame->find(R"("text":"mine")") != std::string::npos;
  }
  stop = true;
  flood.join();
  EXPECT_TRUE(answered) << "the other page's message did not come back while one page flooded";
}

// With no descriptor left a new connection waits unanswered, the pages already open go on
// talking, and once some close the waiting connection is taken: the accept loop never ends.
TEST(Load, OutOfFileDescriptorsNewConnectionsWaitOpenOnesWorkAndTheServerRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer checks memory through a pipe of its own when it meets a vtable it
  // has not seen, and a process at its limit cannot make one: it reports a bad vptr that is not
  // there. The ThreadSanitizer and plain builds run this test.
  GTEST_SKIP() << "UndefinedBehaviorSanitizer needs spare descriptors";
#endif
  ServerOptions options;
  options.openFileLimit = 64;
  ServerProcess server(options);
  ASSERT_TRUE(server.start());

  std::vector<std::unique_ptr<WsClient>> pages;
  std::string failure;
  for (int p = 0; p < 80; ++p) {
    auto page = WsClient::connect(server.port(), kReader, {}, &failure);
    if (!page) break;
    pages.push_back(std::move(page));
  }
  ASSERT_GE(pages.size(), 10u) << "the limit left too few pages: " << failure;
  ASSERT_LT(pages.size(), 80u) << "the limit was never reached";
  EXPECT_TRUE(server.waitForLog("http: Accept error: "));

  // A plain request waits in the backlog. The accept loop sheds requests still being read to
  // make room, so a page's handshake caught mid-head may give a descriptor back at once; the
  // request is then taken, and may be refused for want of a second descriptor for the page.
  auto waiting = HttpConnection::connect(server.port());
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->send(formatRequest(server.port(), "GET", "/")));
  const int early = waiting->readResponse(false, 500ms).status;
  EXPECT_TRUE(early == 0 || early == 500) << early;

  ASSERT_TRUE(pages.front()->sendText(textFrame("still talking")));
  for (std::size_t p = 0; p < pages.size(); ++p) {
    auto got = pages[p]->read(10s);
    ASSERT_TRUE(got) << "page " << p << " of " << pages.size() << ": " << pages[p]->error();
    EXPECT_EQ(textOf(*got), "still talking");
  }

  for (std::size_t p = 0; p < 10; ++p) EXPECT_TRUE(pages[p]->close());
  pages.erase(pages.begin(), pages.begin() + 10);
  if (early == 0) {
    // Taken while descriptors were still short, it is itself a request being read, and may be
    // shed for the next connection (no answer) or refused for want of a file (500).
    const HttpReply later = waiting->readResponse(false, 20s);
    EXPECT_TRUE(later.status == 200 || later.status == 500 || (later.status == 0 && !later.ok())) << later.describe();
  }
  EXPECT_EQ(httpRequest(server.port(), "GET", "/", {}, {}, 20s).status, 200);
  auto newcomer = WsClient::connect(server.port(), kReader);
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace palaverly::testing
