// The hub's presence and its deliveries to every page but one name's: the counts that decide
// when the room is told, and the batches that mix such frames with a direct room's and the
// group's, in several groups of pages.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// First: its testing::Test is gtest's only while no palaverly::testing is declared.
#include "temp_dir_test.hpp"

#include "base/metrics.hpp"
#include "chat/hub.hpp"
#include "chat/typing.hpp"
#include "support/fake_page.hpp"

namespace palaverly::chat {
namespace {

using testing::FakePage;
using Texts = std::vector<std::string>;

// "user text" of every frame written to the page so far (from the `from`th on), and the room
// where one is named.
Texts told(FakePage& page, std::size_t from = 0) {
  page.seePresence();
  Texts out;
  const auto payloads = page.payloads();
  for (std::size_t i = from; i < payloads.size(); ++i) {
    const std::string& payload = payloads[i];
    std::string line = FakePage::field(payload, "user").value_or("?") + " " + FakePage::field(payload, "text").value_or("?");
    if (auto room = FakePage::field(payload, "room")) line += " in " + *room;
    out.push_back(std::move(line));
  }
  return out;
}

class HubPresence : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    build();
  }

  // A hub on the fixture's log, with the agent key "zarel"; before any page joins.
  void build(RoomSettings settings = {}) {
    settings.agentKeys = {"zarel"};
    auto opened = openHub(pathOf("chat.log"), std::move(settings));
    ASSERT_TRUE(opened);
    hub = std::move(*opened);
  }

  std::shared_ptr<FakePage> page(const std::string& name) {
    pages.push_back(std::make_shared<FakePage>());
    members.push_back(hub->join(pages.back(), name));
    return pages.back();
  }

  std::unique_ptr<Hub> hub;
  std::vector<std::shared_ptr<FakePage>> pages;
  std::vector<Hub::Membership> members;
};

TEST_F(HubPresence, AnAgentIsAtWorkInARoomFromItsFirstTurnThereToTheEndOfItsLast) {
  auto alice = page("alice");
  auto bob = page("bob");
  hub->agentTurnStarted("Zarel", "group");
  hub->agentTurnStarted("Zarel", "group");
  hub->agentTurnStarted("Zarel", "dm:alice-zarel");
  hub->agentTurnEnded("Zarel", "group");
  hub->agentTurnEnded("Zarel", "nowhere");  // no turn started there: nothing to tell

  // Joining now: the people, then the work it may read.
  auto bobLater = page("Bob");
  EXPECT_EQ(told(*bobLater), (Texts{"alice online", "bob online", "Zarel working"}));
  hub->agentTurnEnded("Zarel", "group");
  hub->agentTurnEnded("Zarel", "dm:alice-zarel");
  hub->agentTurnEnded("Zarel", "dm:alice-zarel");

  EXPECT_EQ(told(*alice), (Texts{"alice online", "bob online", "Zarel working", "Zarel working in dm:alice-zarel",
                                 "Zarel idle", "Zarel idle in dm:alice-zarel"}));
  EXPECT_EQ(told(*bob), (Texts{"alice online", "bob online", "Zarel working", "Zarel idle"}));
}

// Changes queued and not yet written when a page joins reach it live, so its list is the room
// as it stood before them: it hears of each change once, its own person's arrival too.
TEST_F(HubPresence, APageJoiningWhileChangesAreOnTheirWayHearsOfEachOnce) {
  std::vector<std::function<void()>> runs;
  build({.batchRunner = [&](std::function<void()> work) { runs.push_back(std::move(work)); }});
  const auto runAll = [&] {
    while (!runs.empty()) {
      auto work = std::move(runs.front());
      runs.erase(runs.begin());
      work();
    }
  };
  auto firstAlice = std::make_shared<FakePage>();
  std::optional<Hub::Membership> firstMember = hub->join(firstAlice, "alice");
  runAll();

  auto bob = page("bob");
  firstMember.reset();
  hub->agentTurnStarted("Zarel", "group");
  auto alice = page("Alice");
  auto carol = page("carol");
  runAll();

  EXPECT_EQ(told(*bob), (Texts{"alice online", "bob online", "alice offline", "Zarel working", "Alice online",
                               "carol online"}));
  const Texts afterTheFirst{"alice online", "bob online", "alice offline", "Zarel working", "Alice online",
                            "carol online"};
  EXPECT_EQ(told(*alice), afterTheFirst) << "her first page's leaving on its way as she came again";
  EXPECT_EQ(told(*carol), afterTheFirst);
  members.clear();
  runAll();
}

// Frames of presence and typing wait for the delayed runner, one hand-out for a burst of them;
// a message never waits, and takes the waiting frames along.
TEST_F(HubPresence, PresenceWaitsForTheDelayedRunnerAndAMessageTakesItAlong) {
  std::vector<std::function<void()>> runs, delayed;
  build({.batchRunner = [&](std::function<void()> work) { runs.push_back(std::move(work)); },
         .delayedRunner = [&](std::function<void()> work) { delayed.push_back(std::move(work)); }});
  auto alice = page("alice");
  auto bob = page("bob");
  EXPECT_TRUE(runs.empty());
  ASSERT_EQ(delayed.size(), 1u) << "one wait for the burst";
  delayed.front()();
  delayed.clear();
  EXPECT_EQ(told(*alice), (Texts{"alice online", "bob online"}));
  const std::size_t sends = alice->sends();

  hub->broadcastToOthers(typingNotice("bob", "group"));
  ASSERT_EQ(delayed.size(), 1u);
  Message said;
  said.timestamp = "t";
  said.user = "bob";
  said.text = "hi";
  hub->post(said, Handoff::nowhere());
  ASSERT_EQ(runs.size(), 1u) << "the message goes out at once";
  runs.front()();
  runs.clear();
  EXPECT_EQ(told(*alice, 2), (Texts{"bob ", "bob hi"}));
  const std::size_t handedOut = alice->sends();
  EXPECT_GT(handedOut, sends);
  delayed.front()();  // finds nothing left
  EXPECT_EQ(alice->sends(), handedOut);
  delayed.clear();
  members.clear();
}

// The hub drops a page that falls behind, but the person is in the room until the page's
// session ends, when its membership goes.
TEST_F(HubPresence, APersonIsOnlineWhileAPagesMembershipLastsDroppedOrNot) {
  auto carol = page("carol");
  auto slow = std::make_shared<FakePage>(100);
  std::optional<Hub::Membership> slowMember = hub->join(slow, "slow");
  for (int i = 0; i < 3; ++i) {
    Message message;
    message.timestamp = "t";
    message.user = "carol";
    message.text = std::string(60, 'x');
    hub->broadcast(message);  // no history for the pages that join later
  }
  ASSERT_TRUE(slow->closed());
  EXPECT_EQ(told(*page("late")), (Texts{"carol online", "slow online", "late online"}));
  slowMember.reset();
  slowMember.reset();
  EXPECT_EQ(told(*carol).back(), "slow offline");
  EXPECT_EQ(told(*page("later")), (Texts{"carol online", "late online", "later online"}));
}

// Frames for every page, for every page but one name's, and for a direct room's people, in one
// batch over two groups of pages: each page gets its own in the batch's order, and the
// counters count what each page got.
TEST_F(HubPresence, EveryPageButOneNamesGetsItsFramesInTheOrderOfABatch) {
  std::vector<std::function<void()>> runs;
  build({.batchRunner = [&](std::function<void()> work) { runs.push_back(std::move(work)); }, .shards = 2});
  const auto runAll = [&] {
    while (!runs.empty()) {
      auto work = std::move(runs.front());
      runs.erase(runs.begin());
      work();
    }
  };
  auto alice = page("alice");
  auto aliceAgain = page("ALICE");
  auto bob = page("bob");
  auto carol = page("carol");
  runAll();
  std::vector<std::size_t> before;
  for (const auto& each : pages) before.push_back(told(*each).size());
  const std::uint64_t framesBefore = base::metrics().framesSent.load();

  Message said;
  said.timestamp = "t";
  said.user = "bob";
  said.text = "g1";
  said.room = "group";
  hub->post(said, Handoff::nowhere());
  hub->broadcastToOthers(typingNotice("Alice", "group"));
  hub->broadcastToOthers(typingNotice("bob", "group"));
  hub->broadcastToOthers(typingNotice("bob", "dm:alice-bob"));
  hub->broadcastToOthers(typingNotice("alice", "dm:alice-zarel"));  // nobody else's room: nobody
  said.text = "g2";
  hub->post(said, Handoff::nowhere());
  runAll();

  const Texts aliceGets{"bob g1 in group", "bob ", "bob  in dm:alice-bob", "bob g2 in group"};
  EXPECT_EQ(told(*alice, before[0]), aliceGets);
  EXPECT_EQ(told(*aliceAgain, before[1]), aliceGets);
  EXPECT_EQ(told(*bob, before[2]), (Texts{"bob g1 in group", "Alice ", "bob g2 in group"}));
  EXPECT_EQ(told(*carol, before[3]), (Texts{"bob g1 in group", "Alice ", "bob ", "bob g2 in group"}));
  EXPECT_EQ(base::metrics().framesSent.load() - framesBefore, 4u + 4u + 3u + 4u);
  members.clear();  // while the runner's list is there to take their leaving
  runAll();
}

TEST(TypingThrottle, TellsASignalOncePerIntervalFromTheLastOneTold) {
  using namespace std::chrono_literals;
  const TypingThrottle::Clock::time_point start{};
  struct Case {
    std::chrono::milliseconds at;
    bool told;
  };
  TypingThrottle throttle(3s);
  for (const Case& c : {Case{0ms, true}, Case{10ms, false}, Case{2999ms, false}, Case{3000ms, true},
                        Case{5000ms, false}, Case{6100ms, true}}) {
    EXPECT_EQ(throttle.admit(start + c.at), c.told) << c.at.count() << " ms";
  }
}

}  // namespace
}  // namespace palaverly::chat
