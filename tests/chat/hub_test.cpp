#include "chat/hub.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/metrics.hpp"
#include "support/fake_page.hpp"

namespace palaverly::chat {
namespace {

namespace fs = std::filesystem;
using testing::FakePage;

constexpr const char* kTime = "2025-01-31 09:05:07";

Message said(std::string user, std::string text, std::string room = "group") {
  Message message;
  message.timestamp = kTime;
  message.user = std::move(user);
  message.text = std::move(text);
  message.room = std::move(room);
  return message;
}

// The user and text of every message frame: history frames carry no room, live ones do.
std::vector<std::string> saidBy(const std::vector<std::string>& payloads) {
  std::vector<std::string> out;
  for (const auto& payload : payloads) {
    out.push_back(FakePage::field(payload, "user").value_or("?") + ": " + FakePage::field(payload, "text").value_or("?"));
  }
  return out;
}

class RecordingDispatch final : public AgentDispatch {
 public:
  void handOff(const Message& message, const Handoff& handoff) override {
    std::lock_guard lock(mu);
    handed.push_back({message.text, handoff.rule});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Handoff::Rule>> handed;
};

class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    dir_ = fs::temp_directory_path() / ("palaverly-hub-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~HubTest() override { fs::remove_all(dir_); }

  std::string logPath() const { return (dir_ / "chat.log").string(); }

  std::unique_ptr<Hub> open(RoomSettings settings = {}, AgentDispatch& agents = noAgents()) {
    auto hub = openHub(logPath(), std::move(settings), agents);
    EXPECT_TRUE(hub) << hub.error().message;
    return std::move(*hub);
  }

  // The user and text of every line of the chat log (or of another file), in order.
  std::vector<std::string> logged(const fs::path& path = {}) const {
    std::ifstream in(path.empty() ? fs::path(logPath()) : path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (auto message = parseLogLine(line)) out.push_back(message->user + ": " + message->text);
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(HubTest, PostedMessagesAreLoggedAndReachEveryPageBroadcastsOnlyThePages) {
  RecordingDispatch agents;
  auto hub = open({}, agents);
  auto alice = std::make_shared<FakePage>();
  auto bob = std::make_shared<FakePage>();
  auto a = hub->join(alice, "alice");
  auto b = hub->join(bob, "bob");

  hub->post(said("alice", "one"), Handoff::fromPage());
  Message thinking = said("Zarel", "");
  thinking.kind = "thinking";
  hub->broadcast(thinking);
  hub->post(said("script", "two"), Handoff::fromScript());

  const std::vector<std::string> expected{
      R"({"timestamp":"2025-01-31 09:05:07","user":"alice","text":"one","room":"group"})",
      R"({"timestamp":"2025-01-31 09:05:07","user":"Zarel","text":"","room":"group","kind":"thinking"})",
      R"({"timestamp":"2025-01-31 09:05:07","user":"script","text":"two","room":"group"})"};
  EXPECT_EQ(alice->payloads(), expected);
  EXPECT_EQ(bob->payloads(3), expected);
  EXPECT_EQ(logged(), (std::vector<std::string>{"alice: one", "script: two"}));
  const std::vector<std::pair<std::string, Handoff::Rule>> handed{{"one", Handoff::Rule::byRoom},
                                                                  {"two", Handoff::Rule::addressedOnly}};
  EXPECT_EQ(agents.handed, handed);
}

// With a batch runner, what is posted before the runner gets to it goes to each page as one
// block, in the log's order; a page that joins meanwhile gets those messages live, not as
// history, and so once. (It is alice's second page, so that the room is told of nobody.)
TEST_F(HubTest, MessagesPostedBeforeTheBatchRunnerRunsReachEachPageAsOneBlock) {
  std::vector<std::function<void()>> runs;
  auto hub = open({.batchRunner = [&](std::function<void()> handOut) { runs.push_back(std::move(handOut)); }});
  auto alice = std::make_shared<FakePage>();
  auto a = hub->join(alice, "alice");
  ASSERT_EQ(runs.size(), 1u) << "the room told that alice came";
  runs.front()();
  runs.clear();
  const std::size_t joinSends = alice->sends();

  hub->post(said("alice", "one"), Handoff::nowhere());
  auto carol = std::make_shared<FakePage>();
  auto c = hub->join(carol, "Alice");
  Message thinking = said("Zarel", "");
  thinking.kind = "thinking";
  hub->broadcast(thinking);
  hub->post(said("alice", "two"), Handoff::nowhere());

  ASSERT_EQ(runs.size(), 1u) << "one hand-out for the messages gathered";
  EXPECT_TRUE(alice->payloads().empty());
  EXPECT_EQ(logged(), (std::vector<std::string>{"alice: one", "alice: two"})) << "logged as posted";
  runs.front()();
  runs.clear();
  const std::vector<std::string> batch{"alice: one", "Zarel: ", "alice: two"};
  EXPECT_EQ(saidBy(alice->payloads()), batch);
  EXPECT_EQ(saidBy(carol->payloads()), batch);
  EXPECT_EQ(alice->sends() - joinSends, 1u);
  EXPECT_EQ(carol->sends(), 1u);

  // Once handed out, the next message starts a batch of its own.
  hub->post(said("carol", "three"), Handoff::nowhere());
  ASSERT_EQ(runs.size(), 1u);
  runs.front()();
  EXPECT_EQ(saidBy(alice->payloads()).back(), "carol: three");
  EXPECT_EQ(alice->sends() - joinSends, 2u);
}

TEST_F(HubTest, AJoiningPageGetsTheLastHundredLinesThenEveryMessageLive) {
  {
    std::ofstream log(logPath());
    for (int i = 0; i < 150; ++i) log << "[" << kTime << "] [old] " << i << "\n";
  }
  auto hub = open();
  auto page = std::make_shared<FakePage>();
  auto membership = hub->join(page, "carol");
  hub->post(said("carol", "new"), Handoff::nowhere());

  auto got = saidBy(page->payloads());
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got.front(), "old: 50");
  EXPECT_EQ(got[99], "old: 149");
  EXPECT_EQ(got.back(), "carol: new");
}

// A direct room's frames reach its people's pages alone, the sender's always, and the others'
// pages still get everything else in the one order; the join's history leaves them out too.
TEST_F(HubTest, ADirectRoomReachesOnlyItsPeople) {
  std::vector<std::function<void()>> runs;
  auto hub = open({.agentKeys = {"zarel", "ovet", "ulvo"}, .batchRunner = [&](std::function<void()> handOut) { runs.push_back(std::move(handOut)); }, .shards = 2});
  auto alice = std::make_shared<FakePage>();
  auto aliceAgain = std::make_shared<FakePage>();
  auto bob = std::make_shared<FakePage>();
  auto maryAnn = std::make_shared<FakePage>();
  auto mary = std::make_shared<FakePage>();
  auto a = hub->join(alice, "alice");
  auto a2 = hub->join(aliceAgain, "Alice");
  auto b = hub->join(bob, "bob");
  auto ma = hub->join(maryAnn, "mary-ann");
  auto m = hub->join(mary, "mary");

  const auto runAll = [&] {
    while (!runs.empty()) {
      auto run = std::move(runs.front());
      runs.erase(runs.begin());
      run();
    }
  };
  hub->post(said("bob", "g1"), Handoff::nowhere());
  hub->post(said("alice", "pin 4321", "dm:Alice-zarel"), Handoff::nowhere());
  Message thinking = said("Zarel", "", "dm:Alice-zarel");
  thinking.kind = "thinking";
  hub->broadcast(thinking);
  hub->post(said("bob", "g2"), Handoff::nowhere());
  hub->post(said("mary-ann", "hers", "dm:mary-ann-ovet"), Handoff::nowhere());
  hub->post(said("bob", "into her room", "dm:alice-zarel"), Handoff::nowhere());
  runAll();
  // Only direct frames in a batch: only their people's pages are written.
  const std::size_t bobSends = bob->sends();
  hub->post(said("Zarel", "answer", "dm:alice-zarel"), Handoff::nowhere());
  runAll();
  EXPECT_EQ(bob->sends(), bobSends);

  const std::vector<std::string> aliceSees{"bob: g1", "alice: pin 4321", "Zarel: ", "bob: g2", "bob: into her room",
                                           "Zarel: answer"};
  EXPECT_EQ(saidBy(alice->payloads()), aliceSees);
  EXPECT_EQ(saidBy(aliceAgain->payloads()), aliceSees);
  EXPECT_EQ(saidBy(bob->payloads()), (std::vector<std::string>{"bob: g1", "bob: g2", "bob: into her room"}));
  EXPECT_EQ(saidBy(maryAnn->payloads()), (std::vector<std::string>{"bob: g1", "bob: g2", "mary-ann: hers"}));
  EXPECT_EQ(saidBy(mary->payloads()), (std::vector<std::string>{"bob: g1", "bob: g2"}));

  // The same from the log, for pages that join now.
  auto bobLater = std::make_shared<FakePage>();
  auto aliceLater = std::make_shared<FakePage>();
  auto bl = hub->join(bobLater, "bob");
  auto al = hub->join(aliceLater, "ALICE");
  EXPECT_EQ(saidBy(bobLater->payloads()), (std::vector<std::string>{"bob: g1", "bob: g2"}));
  EXPECT_EQ(saidBy(aliceLater->payloads()),
            (std::vector<std::string>{"bob: g1", "alice: pin 4321", "bob: g2", "bob: into her room", "Zarel: answer"}));
  EXPECT_TRUE(hub->mayRead("dm:mary-ann-ovet", "Mary-Ann"));
  EXPECT_FALSE(hub->mayRead("dm:mary-ann-ovet", "mary"));
  EXPECT_TRUE(hub->mayRead("group", "anyone"));
}

// A direct room's frames in a row are one block for its pages, as frames for every page are.
TEST_F(HubTest, ADirectRoomsFramesInARowAreOneBlock) {
  std::vector<std::function<void()>> runs;
  auto hub = open({.agentKeys = {"zarel"}, .batchRunner = [&](std::function<void()> handOut) { runs.push_back(std::move(handOut)); }});
  auto alice = std::make_shared<FakePage>();
  auto a = hub->join(alice, "alice");
  ASSERT_EQ(runs.size(), 1u) << "the room told that alice came";
  runs.front()();
  runs.clear();
  const std::size_t joinSends = alice->sends();
  for (const char* text : {"one", "two", "three"}) hub->post(said("alice", text, "dm:alice-zarel"), Handoff::nowhere());
  hub->post(said("bob", "four"), Handoff::nowhere());
  hub->post(said("alice", "five", "dm:alice-zarel"), Handoff::nowhere());
  ASSERT_EQ(runs.size(), 1u);
  runs.front()();
  EXPECT_EQ(saidBy(alice->payloads()),
            (std::vector<std::string>{"alice: one", "alice: two", "alice: three", "bob: four", "alice: five"}));
  EXPECT_EQ(alice->sends() - joinSends, 3u) << "the three direct frames, the group's, the direct one";
}

// Pages leave from the middle of their name's list and of their group; the index that finds a
// direct room's pages stays true.
TEST_F(HubTest, PagesLeavingKeepTheirNamesPagesFound) {
  auto hub = open({.agentKeys = {"zarel"}});
  std::vector<std::shared_ptr<FakePage>> pages;
  std::vector<std::optional<Hub::Membership>> members;
  for (int i = 0; i < 12; ++i) {
    pages.push_back(std::make_shared<FakePage>());
    members.emplace_back(hub->join(pages.back(), i % 3 == 0 ? "alice" : "other" + std::to_string(i % 2)));
  }
  for (const int i : {3, 0, 7, 10}) members[i].reset();
  hub->post(said("alice", "x", "dm:alice-zarel"), Handoff::nowhere());
  for (int i = 0; i < 12; ++i) {
    const bool left = i == 3 || i == 0 || i == 7 || i == 10;
    const bool hers = i % 3 == 0;
    EXPECT_EQ(saidBy(pages[i]->payloads()).size(), !left && hers ? 1u : 0u) << i;
  }
}

TEST_F(HubTest, MembershipEndsOnEveryWayOut) {
  auto hub = open();
  auto page = std::make_shared<FakePage>();
  try {
    auto membership = hub->join(page, "dave");
    auto moved = std::move(membership);
    ASSERT_EQ(hub->sessionCount(), 1u);
    throw std::runtime_error("session failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(hub->sessionCount(), 0u);
  hub->post(said("eve", "after"), Handoff::nowhere());
  EXPECT_TRUE(saidBy(page->payloads()).empty());
}

TEST_F(HubTest, APageThatFallsBehindIsDroppedAndTheOthersGoOn) {
  auto hub = open();
  // It never writes, and its bound holds the join's list of who is here (which counts as what it
  // holds) and one message of 60 bytes, not two.
  auto slow = std::make_shared<FakePage>(220);
  auto fast = std::make_shared<FakePage>();
  auto s = hub->join(slow, "slow");
  auto f = hub->join(fast, "fast");
  for (int i = 0; i < 5; ++i) hub->post(said("fast", std::string(60, 'x')), Handoff::nowhere());
  EXPECT_TRUE(slow->closed());
  EXPECT_EQ(hub->sessionCount(), 1u);
  EXPECT_EQ(fast->payloads().size(), 5u);
}

TEST_F(HubTest, PingsShareOneBlockAndAPageThatStoppedAnsweringLeaves) {
  auto hub = open();
  auto quiet = std::make_shared<FakePage>();
  auto lively = std::make_shared<FakePage>();
  auto q = hub->join(quiet, "quiet");
  auto l = hub->join(lively, "lively");

  hub->pingPages();
  quiet->stopAnswering();
  hub->pingPages();
  hub->pingPages();

  ASSERT_EQ(lively->pings().size(), 3u);
  EXPECT_EQ(*lively->pings().front(), std::string("\x89\x00", 2));
  for (const auto& ping : lively->pings()) EXPECT_EQ(ping.get(), lively->pings().front().get());
  ASSERT_EQ(quiet->pings().size(), 1u);
  EXPECT_EQ(quiet->pings().front().get(), lively->pings().front().get());
  EXPECT_TRUE(quiet->goneAway());
  EXPECT_EQ(hub->sessionCount(), 1u);
  hub->post(said("lively", "still here"), Handoff::nowhere());
  EXPECT_EQ(saidBy(lively->payloads()), std::vector<std::string>{"lively: still here"});
}

// The counters are the process's, so the test reads how far they moved.
TEST_F(HubTest, TheCountersTellAFullQueueFromAnUnansweredPingAndCountEveryPageReached) {
  base::Metrics& counters = base::metrics();
  const std::uint64_t droppedBefore = counters.pagesDroppedFull.load();
  const std::uint64_t pingsBefore = counters.pingsUnanswered.load();
  const std::uint64_t framesBefore = counters.framesSent.load();
  auto hub = open();
  // It never writes, and its bound holds the join's list of who is here (which counts as what it
  // holds) and one message of 60 bytes, not two.
  auto slow = std::make_shared<FakePage>(220);
  auto quiet = std::make_shared<FakePage>();
  auto lively = std::make_shared<FakePage>();
  auto q = hub->join(quiet, "quiet");
  auto l = hub->join(lively, "lively");
  // A second page of lively's: no arrival of a person fills its queue.
  auto s = hub->join(slow, "lively");
  const std::uint64_t joinFrames = counters.framesSent.load() - framesBefore;
  EXPECT_EQ(joinFrames, 3u) << "each page told of its own person's arrival and of those after";
  quiet->stopAnswering();
  hub->pingPages();
  hub->post(said("lively", std::string(60, 'x')), Handoff::nowhere());
  hub->post(said("lively", std::string(60, 'x')), Handoff::nowhere());

  EXPECT_EQ(counters.pingsUnanswered.load() - pingsBefore, 1u);
  EXPECT_EQ(counters.pagesDroppedFull.load() - droppedBefore, 1u);
  // The slow page took the first frame before its queue filled; the lively one took both.
  EXPECT_EQ(counters.framesSent.load() - framesBefore - joinFrames, 3u);
}

TEST_F(HubTest, ClosingAllPagesSendsThemAwayAndEveryLaterOneAtOnce) {
  auto hub = open();
  auto first = std::make_shared<FakePage>();
  auto second = std::make_shared<FakePage>();
  auto a = hub->join(first, "a");
  auto b = hub->join(second, "b");

  const auto pages = hub->closeAllPages();
  EXPECT_EQ(pages.size(), 2u);
  EXPECT_TRUE(first->goneAway());
  EXPECT_TRUE(second->goneAway());
  EXPECT_EQ(hub->sessionCount(), 0u);

  auto late = std::make_shared<FakePage>();
  auto c = hub->join(late, "late");
  EXPECT_TRUE(late->goneAway());
  EXPECT_EQ(hub->sessionCount(), 0u);
}

// The stop waits for the sessions, not for the hub's own list, which closeAllPages empties at
// once: a page counts until its membership ends, a page closed at its join too.
TEST_F(HubTest, TheWaitForEveryPageToLeaveEndsWithTheLastSession) {
  auto hub = open();
  int told = 0;
  hub->whenEveryPageHasLeft([&] { ++told; });
  EXPECT_EQ(told, 1) << "no page: at once";

  auto first = std::make_shared<FakePage>();
  auto second = std::make_shared<FakePage>();
  std::optional<Hub::Membership> a = hub->join(first, "a");
  std::optional<Hub::Membership> b = hub->join(second, "b");
  (void)hub->closeAllPages();
  std::optional<Hub::Membership> late = hub->join(std::make_shared<FakePage>(), "late");
  told = 0;
  hub->whenEveryPageHasLeft([&] { ++told; });
  a.reset();
  late.reset();
  EXPECT_EQ(told, 0);
  // A moved membership is one page still.
  Hub::Membership moved = std::move(*b);
  b.reset();
  EXPECT_EQ(told, 0);
  { Hub::Membership gone = std::move(moved); }
  EXPECT_EQ(told, 1);
}

TEST_F(HubTest, AfterLoggingStopsMessagesStillReachThePagesButNotTheLog) {
  auto hub = open();
  auto page = std::make_shared<FakePage>();
  auto membership = hub->join(page, "gina");
  hub->post(said("gina", "before"), Handoff::nowhere());
  hub->stopLogging();
  hub->post(said("gina", "after"), Handoff::nowhere());
  EXPECT_EQ(logged(), std::vector<std::string>{"gina: before"});
  EXPECT_EQ(saidBy(page->payloads()), (std::vector<std::string>{"gina: before", "gina: after"}));
}

TEST_F(HubTest, AMessageTheLogCannotTakeStillReachesThePages) {
  auto log = ChatLogFile::open("/dev/full");
  ASSERT_TRUE(log) << log.error().message;
  Hub hub(std::move(*log));
  auto page = std::make_shared<FakePage>();
  auto membership = hub.join(page, "frank");
  ::testing::internal::CaptureStderr();
  hub.post(said("frank", "kept"), Handoff::nowhere());
  const std::string processLog = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(processLog.find("chat log not written: write /dev/full: no space left on device"), std::string::npos)
      << processLog;
  EXPECT_EQ(saidBy(page->payloads()), std::vector<std::string>{"frank: kept"});
}

// Pages join while several senders post: each page's whole sequence, history and live, is the
// end of the chat log, in the log's order, with nothing twice and nothing missing.
TEST_F(HubTest, PagesJoiningWhileOthersPostGetEachMessageOnceInTheLogsOrder) {
  constexpr int kSenders = 4;
  constexpr int kMessagesEach = 300;
  constexpr int kJoiners = 40;
  auto hub = open();
  std::vector<std::shared_ptr<FakePage>> pages;
  std::vector<Hub::Membership> memberships;
  std::atomic<bool> go = false;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kMessagesEach; ++i) {
        hub->post(said("s" + std::to_string(s), std::to_string(i)), Handoff::nowhere());
      }
    });
  }
  go = true;
  for (int j = 0; j < kJoiners; ++j) {
    pages.push_back(std::make_shared<FakePage>());
    memberships.push_back(hub->join(pages.back(), "p" + std::to_string(j)));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& sender : senders) sender.join();

  const auto log = logged();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kSenders * kMessagesEach));
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const auto got = saidBy(pages[p]->payloads(4096));
    ASSERT_LE(got.size(), log.size());
    const std::vector<std::string> tail(log.end() - static_cast<std::ptrdiff_t>(got.size()), log.end());
    ASSERT_EQ(got, tail) << "page " << p << " saw " << got.size() << " messages";
    // Whatever came before a join beyond the last hundred lines is not replayed; nothing after it is lost.
    EXPECT_GE(got.size(), std::min<std::size_t>(100, log.size())) << "page " << p;
  }
}

// ---- reopening the log, as after a rotation -----------------------------------------------

class HubReopenTest : public HubTest {
 protected:
  fs::path rotatedPath() const { return dir_ / "chat.log.1"; }
  void rotate() const { fs::rename(logPath(), rotatedPath()); }

  // Reopens, and returns what it wrote to the process log.
  std::string reopen(Hub& hub, bool expectSuccess = true) {
    ::testing::internal::CaptureStderr();
    auto reopened = hub.reopenLog();
    std::string processLog = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<bool>(reopened), expectSuccess) << processLog;
    return processLog;
  }
};

TEST_F(HubReopenTest, AfterARenameAppendsAndHistoryGoToTheNewFileOnly) {
  auto hub = open();
  auto early = std::make_shared<FakePage>();
  auto e = hub->join(early, "early");
  hub->post(said("alice", "one"), Handoff::nowhere());
  rotate();
  // Until the reopen the appends follow the descriptor, into the renamed file.
  hub->post(said("alice", "two"), Handoff::nowhere());
  const std::string processLog = reopen(*hub);
  EXPECT_EQ(processLog.find("chat log reopened"), processLog.find_first_not_of("0123456789/: ")) << processLog;
  EXPECT_EQ(std::count(processLog.begin(), processLog.end(), '\n'), 1) << processLog;
  ASSERT_TRUE(fs::exists(logPath()));
  EXPECT_EQ(fs::status(logPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Joined before anything is posted to the new file: no history at all, not the old file's.
  auto between = std::make_shared<FakePage>();
  auto b = hub->join(between, "between");
  hub->post(said("bob", "three"), Handoff::nowhere());
  auto late = std::make_shared<FakePage>();
  auto l = hub->join(late, "late");
  hub->post(said("bob", "four"), Handoff::nowhere());

  EXPECT_EQ(logged(rotatedPath()), (std::vector<std::string>{"alice: one", "alice: two"}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"bob: three", "bob: four"}));
  EXPECT_EQ(saidBy(early->payloads()),
            (std::vector<std::string>{"alice: one", "alice: two", "bob: three", "bob: four"}));
  EXPECT_EQ(saidBy(between->payloads()), (std::vector<std::string>{"bob: three", "bob: four"}));
  EXPECT_EQ(saidBy(late->payloads()), (std::vector<std::string>{"bob: three", "bob: four"}));
}

// The batch runner's handler may be queued behind the very thread that reopens (one thread
// runs the loop), so a reopen must not wait for it: it hands out itself, and the handler,
// when it runs, finds nothing left to do.
TEST_F(HubReopenTest, AReopenDoesNotWaitForAHandOutLeftToTheBatchRunner) {
  std::vector<std::function<void()>> runs;
  auto hub = open({.batchRunner = [&](std::function<void()> handOut) { runs.push_back(std::move(handOut)); }});
  auto early = std::make_shared<FakePage>();
  auto e = hub->join(early, "early");
  hub->post(said("alice", "one"), Handoff::nowhere());
  ASSERT_EQ(runs.size(), 1u);
  rotate();
  reopen(*hub);  // hangs without the take-over

  EXPECT_EQ(saidBy(early->payloads()), (std::vector<std::string>{"alice: one"}));
  runs.front()();
  runs.clear();
  EXPECT_EQ(early->sends(), 1u);
  // The hand-out is idle again: the next message starts a batch, and the joins read the new file.
  auto late = std::make_shared<FakePage>();
  auto l = hub->join(late, "late");
  hub->post(said("bob", "two"), Handoff::nowhere());
  ASSERT_EQ(runs.size(), 1u);
  runs.front()();
  EXPECT_EQ(saidBy(early->payloads()), (std::vector<std::string>{"alice: one", "bob: two"}));
  EXPECT_EQ(saidBy(late->payloads()), (std::vector<std::string>{"bob: two"}));
}

// With the pages in groups, the hand-out writes one group and leaves the others to handlers of
// their own, which the reopening thread may be queued ahead of: it writes those groups itself.
TEST_F(HubReopenTest, AReopenWritesAGroupWhoseWriterIsStillQueued) {
  std::deque<std::function<void()>> runs;
  auto hub = open({.batchRunner = [&](std::function<void()> work) { runs.push_back(std::move(work)); }, .shards = 2});
  auto runNext = [&] {
    auto work = std::move(runs.front());
    runs.pop_front();
    work();
  };
  auto first = std::make_shared<FakePage>();
  auto f = hub->join(first, "first");
  auto second = std::make_shared<FakePage>();
  auto s = hub->join(second, "second");
  while (!runs.empty()) runNext();  // the room told of them
  const std::size_t joinSends = first->sends() + second->sends();
  hub->post(said("alice", "one"), Handoff::nowhere());
  ASSERT_EQ(runs.size(), 1u);
  runNext();  // the hand-out: one group written, the other's writer queued
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(first->payloads().size() + second->payloads().size(), 1u);
  rotate();
  reopen(*hub);  // hangs without the take-over

  EXPECT_EQ(saidBy(first->payloads()), (std::vector<std::string>{"alice: one"}));
  EXPECT_EQ(saidBy(second->payloads()), (std::vector<std::string>{"alice: one"}));
  while (!runs.empty()) runNext();
  EXPECT_EQ(first->sends() + second->sends() - joinSends, 2u) << "the queued writer found nothing left";
  // Joins in either group read the new file.
  std::vector<std::shared_ptr<FakePage>> late{std::make_shared<FakePage>(), std::make_shared<FakePage>()};
  auto l0 = hub->join(late[0], "late0");
  auto l1 = hub->join(late[1], "late1");
  hub->post(said("bob", "two"), Handoff::nowhere());
  while (!runs.empty()) runNext();
  for (const auto& page : late) EXPECT_EQ(saidBy(page->payloads()), (std::vector<std::string>{"bob: two"}));
  EXPECT_EQ(saidBy(first->payloads()), (std::vector<std::string>{"alice: one", "bob: two"}));
}

TEST_F(HubReopenTest, AReopenWithoutARenameGoesOnWithTheSameFile) {
  auto hub = open();
  hub->post(said("alice", "one"), Handoff::nowhere());
  reopen(*hub);
  hub->post(said("alice", "two"), Handoff::nowhere());
  auto page = std::make_shared<FakePage>();
  auto membership = hub->join(page, "carol");
  EXPECT_EQ(logged(), (std::vector<std::string>{"alice: one", "alice: two"}));
  EXPECT_EQ(saidBy(page->payloads()), logged());
}

TEST_F(HubReopenTest, AFailedReopenKeepsAppendingToTheOldFileAndSaysWhy) {
  // The log's directory moves away with the log: its old path cannot be created any more,
  // whoever runs the test.
  fs::create_directories(dir_ / "logs");
  const std::string path = (dir_ / "logs" / "chat.log").string();
  auto opened = openHub(path);
  ASSERT_TRUE(opened) << opened.error().message;
  Hub& hub = **opened;
  hub.post(said("alice", "one"), Handoff::nowhere());
  fs::rename(dir_ / "logs", dir_ / "moved");

  const std::string processLog = reopen(hub, false);
  EXPECT_NE(processLog.find("chat log not reopened, still appending to the old file: open " + path +
                            ": no such file or directory"),
            std::string::npos)
      << processLog;
  EXPECT_EQ(std::count(processLog.begin(), processLog.end(), '\n'), 1) << processLog;
  EXPECT_EQ(hub.reopenLog().error().message, "open " + path + ": no such file or directory");

  hub.post(said("alice", "two"), Handoff::nowhere());
  auto page = std::make_shared<FakePage>();
  auto membership = hub.join(page, "carol");
  const std::vector<std::string> both{"alice: one", "alice: two"};
  EXPECT_EQ(logged(dir_ / "moved" / "chat.log"), both);
  EXPECT_EQ(saidBy(page->payloads()), both);
}

// Senders post while the log is renamed and reopened, and pages join throughout: every message
// is in one file only, the old file's lines first; each page sees the end of that sequence once,
// and a page that joined after the reopen nothing of the old file.
// A loop run by a few threads, as the server's pages run on: the batch runner posts to it, and
// the reopen runs on it too, as the rotation's signal handler does.
class ThreadLoop {
 public:
  explicit ThreadLoop(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~ThreadLoop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      ready_.notify_all();
    }
    for (auto& thread : threads_) thread.join();
  }
  void post(std::function<void()> work) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    ready_.notify_one();
  }
  // Runs `work` on the loop and waits for it.
  void runAndWait(std::function<void()> work) {
    std::promise<void> done;
    post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Waits until nothing is queued or running.
  void waitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      work();
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  int running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct PostingSetup {
  const char* name;
  int loopThreads;  // 0: no batch runner, the caller hands out
  std::size_t groups;
};
void PrintTo(const PostingSetup& setup, std::ostream* out) { *out << setup.name; }

// Without a batch runner, and with one whose loop is also where the reopen runs; the pages in one
// group, or in several whose writers run meanwhile on the loop's other threads.
class HubReopenWhilePostingTest : public HubReopenTest, public ::testing::WithParamInterface<PostingSetup> {};

TEST_P(HubReopenWhilePostingTest, ReopeningWhileOthersPostAndJoinLosesAndRepeatsNothing) {
  const PostingSetup setup = GetParam();
  const bool onALoop = setup.loopThreads > 0;
  constexpr int kSenders = 4;
  constexpr int kMessagesEach = 300;
  constexpr int kJoiners = 40;
  // The loop outlives the hub here, so the test lets it go idle before its end.
  std::optional<ThreadLoop> loop;
  RoomSettings settings{.shards = static_cast<std::size_t>(setup.groups)};
  if (onALoop) {
    loop.emplace(setup.loopThreads);
    settings.batchRunner = [&](std::function<void()> work) { loop->post(std::move(work)); };
  }
  auto hub = open(std::move(settings));
  struct Joined {
    std::shared_ptr<FakePage> page;
    bool afterReopen;
  };
  std::vector<Joined> pages;
  std::vector<Hub::Membership> memberships;
  // The pages leave, and the loop runs what their leaving queued, before the hub goes.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } settle{[&] {
    memberships.clear();
    if (onALoop) loop->waitIdle();
  }};
  std::atomic<bool> go = false;
  std::atomic<bool> reopened = false;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kMessagesEach; ++i) {
        hub->post(said("s" + std::to_string(s), std::to_string(i)), Handoff::nowhere());
      }
    });
  }
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    rotate();
    ::testing::internal::CaptureStderr();
    auto reopen = [&] { EXPECT_TRUE(hub->reopenLog()); };
    if (onALoop) {
      loop->runAndWait(reopen);
    } else {
      reopen();
    }
    ::testing::internal::GetCapturedStderr();
    reopened = true;
  });
  go = true;
  for (int j = 0; j < kJoiners; ++j) {
    const bool after = reopened;
    pages.push_back({std::make_shared<FakePage>(), after});
    memberships.push_back(hub->join(pages.back().page, "p" + std::to_string(j)));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& thread : threads) thread.join();
  if (onALoop) loop->waitIdle();  // every hand-out and group written

  const auto old = logged(rotatedPath());
  const auto fresh = logged();
  std::vector<std::string> all = old;
  all.insert(all.end(), fresh.begin(), fresh.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kSenders * kMessagesEach));
  // Each sender's messages in the order sent across both files: none lost or out of place.
  std::map<std::string, int> next;
  for (const auto& line : all) {
    const auto colon = line.find(": ");
    EXPECT_EQ(line.substr(colon + 2), std::to_string(next[line.substr(0, colon)]++)) << line;
  }
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const auto got = saidBy(pages[p].page->payloads(4096));
    const auto& pool = pages[p].afterReopen ? fresh : all;
    ASSERT_LE(got.size(), pool.size()) << "page " << p;
    const std::vector<std::string> tail(pool.end() - static_cast<std::ptrdiff_t>(got.size()), pool.end());
    ASSERT_EQ(got, tail) << "page " << p << " saw " << got.size() << " messages";
    EXPECT_GE(got.size(), std::min<std::size_t>(100, pool.size())) << "page " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(BatchRunner, HubReopenWhilePostingTest,
                         ::testing::Values(PostingSetup{"Inline", 0, 1}, PostingSetup{"InlineInThreeGroups", 0, 3},
                                           PostingSetup{"OnALoopThread", 1, 1},
                                           PostingSetup{"OnALoopThreadInThreeGroups", 1, 3},
                                           PostingSetup{"OnFourThreadsInFourGroups", 4, 4}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace palaverly::chat
