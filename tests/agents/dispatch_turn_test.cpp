// An agent turn end to end inside the process: the room is a real hub with pages that are not
// sockets, the gateway a function that answers, fails or throws; and the slots that turns take
// before they call their agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "agents/dispatch.hpp"
#include "agents/gateway_pool.hpp"
#include "agents/invocation_slots.hpp"
#include "chat/hub.hpp"
#include "support/fake_page.hpp"

namespace palaverly::agents {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::FakePage;

// Each frame as "user [kind]: text", without the timestamp.
std::vector<std::string> seen(FakePage& page) {
  std::vector<std::string> out;
  for (const auto& payload : page.payloads()) {
    const auto kind = FakePage::field(payload, "kind");
    out.push_back(FakePage::field(payload, "user").value_or("?") + (kind ? " [" + *kind + "]" : "") + ": " +
                  FakePage::field(payload, "text").value_or("?"));
  }
  return out;
}

enum class Gateway { answers, skips, fails, throws };

base::HttpFetch gatewayThat(Gateway behaviour) {
  return [behaviour](base::HttpClientRequest, std::chrono::milliseconds) -> asio::awaitable<base::HttpClientResult> {
    switch (behaviour) {
      case Gateway::answers:
        co_return base::HttpClientResponse{200, {}, R"({"choices":[{"message":{"content":"hello alice"}}]})"};
      case Gateway::skips:
        co_return base::HttpClientResponse{200, {}, R"({"choices":[{"message":{"content":" _skip\n"}}]})"};
      case Gateway::fails:
        co_return base::HttpClientError{base::HttpClientFailure::exchange, "connection refused"};
      case Gateway::throws:
        throw std::runtime_error("out of luck");
    }
    co_return base::HttpClientError{base::HttpClientFailure::request, "unreachable"};
  };
}

struct TurnCase {
  const char* name;
  Gateway gateway;
  std::vector<std::string> frames;  // what a page sees after alice's direct message
};

void PrintTo(const TurnCase& c, std::ostream* out) { *out << c.name; }

class DirectTurn : public ::testing::TestWithParam<TurnCase> {};

TEST_P(DirectTurn, ShowsItsIndicatorAndEndsIt) {
  const fs::path log = fs::temp_directory_path() / ("palaverly-turn-" + std::to_string(::getpid()) + ".log");
  fs::remove(log);
  const AgentRegistry registry("here", "there");
  auto room = chat::openRoom(log.string(), {.agentKeys = registry.keys()});
  ASSERT_TRUE(room) << room.error().message;
  GatewayPool pool(gatewayThat(GetParam().gateway));
  pool.registerGateway("here", {"http://gateway", "token"});
  asio::io_context ioc;
  Dispatcher dispatcher(**room, registry, InvocationSettings{pool, "system", "/nonexistent-tool"}, "Orvik", {},
                        ioc.get_executor());
  chat::Hub hub(**room, dispatcher);
  auto page = std::make_shared<FakePage>();
  auto membership = hub.join(page, "alice");

  chat::Message message;
  message.timestamp = "2025-01-31 09:05:07";
  message.user = "alice";
  message.text = "hi";
  message.room = "dm:alice-zarel";
  hub.post(message, chat::Handoff::fromPage());
  ioc.run();

  EXPECT_EQ(seen(*page), GetParam().frames);
  fs::remove(log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectTurn,
    ::testing::Values(
        TurnCase{"Answers", Gateway::answers, {"alice: hi", "Zarel [thinking]: ", "Zarel: hello alice"}},
        TurnCase{"Skips", Gateway::skips, {"alice: hi", "Zarel [thinking]: ", "Zarel [thinking-done]: "}},
        TurnCase{"Fails", Gateway::fails,
                 {"alice: hi", "Zarel [thinking]: ", "Zarel: [error: http: connection refused]"}},
        // An exception is shown as a failed invocation is, so the page's indicator ends too.
        TurnCase{"Throws", Gateway::throws, {"alice: hi", "Zarel [thinking]: ", "Zarel: [error: out of luck]"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A room with one call slot and a gateway that hangs for a minute unless its call is cancelled,
// and answers once `hang` is cleared; the pages join by name.
class Stop : public ::testing::Test {
 protected:
  Stop()
      : log_(fs::temp_directory_path() / ("palaverly-stop-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log")),
        pool_([this](base::HttpClientRequest, std::chrono::milliseconds) -> asio::awaitable<base::HttpClientResult> {
          ++calls;
          if (!hang) co_return base::HttpClientResponse{200, {}, R"({"choices":[{"message":{"content":"hello alice"}}]})"};
          asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(60));
          auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
          co_return base::HttpClientError{base::HttpClientFailure::exchange, ec ? "cancelled" : "a minute passed"};
        }) {
    fs::remove(log_);
    auto opened = chat::openRoom(log_.string(), {.agentKeys = registry_.keys()});
    EXPECT_TRUE(opened) << opened.error().message;
    room = std::move(*opened);
    pool_.registerGateway("here", {"http://gateway", "token"});
    pool_.registerGateway("there", {"http://gateway", "token"});
    dispatcher.emplace(*room, registry_, InvocationSettings{pool_, "system", "/nonexistent-tool"}, "Orvik",
                       Dispatcher::OwnerNotifier{}, ioc.get_executor(), DispatchLimits{1000, 1});
    hub = std::make_unique<chat::Hub>(*room, *dispatcher);
  }
  ~Stop() override {
    memberships_.clear();
    dispatcher.reset();
    fs::remove(log_);
  }

  std::shared_ptr<FakePage> join(const std::string& name) {
    auto page = std::make_shared<FakePage>();
    memberships_.push_back(hub->join(page, name));
    return page;
  }
  void post(std::string user, std::string text, std::string room) {
    chat::Message message;
    message.timestamp = "2025-01-31 09:05:07";
    message.user = std::move(user);
    message.text = std::move(text);
    message.room = std::move(room);
    hub->post(message, chat::Handoff::fromPage());
  }
  // Alice's direct turn takes the one slot and hangs; her group message's three turns wait
  // behind it.
  ::testing::AssertionResult oneTurnRunningThreeWaiting() {
    post("alice", "hi", "dm:alice-zarel");
    post("alice", "hello everyone", "group");
    for (int i = 0; i < 100 && calls == 0; ++i) ioc.poll();
    if (calls != 1) return ::testing::AssertionFailure() << calls << " calls, not 1";
    return ::testing::AssertionSuccess();
  }
  // Runs the stops one after the other and gives the turns each ended.
  std::vector<std::size_t> stop(std::vector<std::pair<std::string, std::optional<std::string>>> stops) {
    std::vector<std::size_t> stopped;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          for (auto& [by, room] : stops) stopped.push_back(co_await dispatcher->stop(by, room));
        },
        asio::detached);
    ioc.restart();
    for (int i = 0; i < 3000 && stopped.size() < stops.size(); ++i) ioc.run_for(std::chrono::milliseconds(10));
    return stopped;
  }

  fs::path log_;
  const AgentRegistry registry_{"here", "there"};
  std::size_t calls = 0;
  bool hang = true;
  GatewayPool pool_;
  asio::io_context ioc;
  std::unique_ptr<chat::Room> room;
  std::optional<Dispatcher> dispatcher;
  std::unique_ptr<chat::Hub> hub;
  std::vector<chat::Hub::Membership> memberships_;
};

// A stop ends the turn that runs (its call abandoned, its indicator ended) and the turns that
// wait for a slot, says who stopped them, and leaves the agents ready for the next message.
TEST_F(Stop, EndsRunningAndWaitingTurnsAndTheNextMessageRunsAsUsual) {
  using namespace std::chrono_literals;
  auto page = join("alice");
  ASSERT_TRUE(oneTurnRunningThreeWaiting());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stop({{"alice", std::nullopt}, {"bob", std::nullopt}}), (std::vector<std::size_t>{4, 0}))
      << "a second stop finds nothing left";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the hanging call was not abandoned";
  EXPECT_EQ(calls, 1u) << "a waiting turn called its agent after the stop";
  EXPECT_EQ(seen(*page), (std::vector<std::string>{"alice: hi", "alice: hello everyone", "Zarel [thinking]: ",
                                                   "Zarel [thinking-done]: ", "system: alice stopped the agents."}));

  hang = false;
  const std::size_t before = seen(*page).size();
  post("alice", "still there?", "dm:alice-ovet");
  ioc.restart();
  ioc.run_for(30s);
  const auto after = seen(*page);
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
            (std::vector<std::string>{"alice: still there?", "Ovet [thinking]: ", "Ovet: hello alice"}));
}

// A stop of one room ends that room's conversations alone, says so there alone, and a direct
// room's indicator and notice reach its person's pages alone.
TEST_F(Stop, OfOneRoomLeavesTheOtherRoomsRunning) {
  auto alice = join("alice");
  auto bob = join("bob");
  post("alice", "hi", "dm:alice-zarel");  // takes the one slot and hangs
  post("bob", "hello everyone", "group");  // three turns wait behind it
  for (int i = 0; i < 100 && calls == 0; ++i) ioc.poll();
  ASSERT_EQ(calls, 1u);
  EXPECT_TRUE(dispatcher->mayStop("group", "bob"));
  EXPECT_FALSE(dispatcher->mayStop("dm:alice-zarel", "bob"));
  EXPECT_TRUE(dispatcher->mayStop("dm:Alice-zarel", "ALICE"));

  EXPECT_EQ(stop({{"bob", "group"}}), (std::vector<std::size_t>{3}));
  EXPECT_EQ(seen(*bob), (std::vector<std::string>{"bob: hello everyone", "system: bob stopped the agents."}));
  EXPECT_EQ(FakePage::field(bob->payloads().back(), "room"), "group");
  EXPECT_EQ(stop({{"alice", "dm:alice-zarel"}}), (std::vector<std::size_t>{1}));
  EXPECT_EQ(seen(*alice), (std::vector<std::string>{"alice: hi", "bob: hello everyone", "Zarel [thinking]: ",
                                                    "system: bob stopped the agents.", "Zarel [thinking-done]: ",
                                                    "system: alice stopped the agents."}));
  EXPECT_EQ(seen(*bob).size(), 2u) << "bob saw something of alice's room";
}

// The server's stop: the running turn and those waiting end, without a notice of their own,
// every task is done when it answers, and nothing that comes later starts a turn.
TEST_F(Stop, AClosedDispatcherEndsEveryTurnAndStartsNoneAfter) {
  using namespace std::chrono_literals;
  auto page = join("alice");
  ASSERT_TRUE(oneTurnRunningThreeWaiting());

  std::optional<bool> closed;
  asio::co_spawn(
      ioc, [](Dispatcher& dispatcher, std::optional<bool>& closed) -> asio::awaitable<void> {
        closed = co_await dispatcher.close(5s);
      }(*dispatcher, closed),
      asio::detached);
  ioc.restart();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000 && !closed; ++i) ioc.run_for(10ms);
  EXPECT_EQ(closed, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the hanging call was not abandoned";
  EXPECT_EQ(dispatcher->turnsInFlight() + dispatcher->turnsQueued(), 0u);

  hang = false;
  post("alice", "still there?", "dm:alice-ovet");
  ioc.restart();
  ioc.run_for(200ms);
  EXPECT_EQ(calls, 1u) << "a turn started after the close";
  EXPECT_EQ(seen(*page), (std::vector<std::string>{"alice: hi", "alice: hello everyone", "Zarel [thinking]: ",
                                                   "Zarel [thinking-done]: ", "alice: still there?"}));
}

// --- the slots ---

using Priority = InvocationSlots::Priority;

// Takes a slot, notes its name, and holds the slot until `hold` is cleared.
asio::awaitable<void> invoke(InvocationSlots& slots, Priority priority, std::string name,
                             std::vector<std::string>& order, std::optional<InvocationSlots::Slot>& held) {
  auto slot = co_await slots.acquire(priority);
  order.push_back(name);
  held.emplace(std::move(slot));
}

TEST(InvocationSlots, PastTheBoundTurnsWaitPeopleFirstThenInArrivalOrder) {
  asio::io_context ioc;
  InvocationSlots slots(1);
  std::vector<std::string> order;
  std::vector<std::optional<InvocationSlots::Slot>> held(5);
  const std::pair<Priority, const char*> turns[] = {{Priority::person, "first"},
                                                     {Priority::relay, "relay1"},
                                                     {Priority::relay, "relay2"},
                                                     {Priority::person, "person"},
                                                     {Priority::relay, "relay3"}};
  for (std::size_t i = 0; i < 5; ++i) {
    asio::co_spawn(ioc, invoke(slots, turns[i].first, turns[i].second, order, held[i]), asio::detached);
  }
  // poll, not run: the turns that wait keep the io_context busy until they get their slot.
  ioc.poll();
  EXPECT_EQ(order, std::vector<std::string>{"first"});
  EXPECT_EQ(slots.running(), 1u);
  EXPECT_EQ(slots.waiting(), 4u);

  // Each slot given back goes to the next in line, and no more than one runs at a time.
  const char* next[] = {"person", "relay1", "relay2", "relay3"};
  const std::size_t holder[] = {0, 3, 1, 2, 4};
  for (std::size_t step = 0; step < 4; ++step) {
    held[holder[step]].reset();
    ioc.restart();
    ioc.poll();
    ASSERT_EQ(order.size(), step + 2);
    EXPECT_EQ(order.back(), next[step]);
    EXPECT_EQ(slots.running(), 1u);
  }
  held[4].reset();
  EXPECT_EQ(slots.running(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
}

// A turn stopped while it waits leaves the line: the slot goes to the next, and none is lost.
TEST(InvocationSlots, ACancelledWaitLeavesTheLine) {
  asio::io_context ioc;
  InvocationSlots slots(1);
  std::vector<std::string> order;
  std::vector<std::optional<InvocationSlots::Slot>> held(3);
  asio::cancellation_signal stopSecond;
  asio::co_spawn(ioc, invoke(slots, Priority::relay, "first", order, held[0]), asio::detached);
  asio::co_spawn(ioc, invoke(slots, Priority::relay, "second", order, held[1]),
                 asio::bind_cancellation_slot(stopSecond.slot(), asio::detached));
  asio::co_spawn(ioc, invoke(slots, Priority::relay, "third", order, held[2]), asio::detached);
  ioc.poll();
  ASSERT_EQ(slots.waiting(), 2u);

  stopSecond.emit(asio::cancellation_type::terminal);
  ioc.poll();
  EXPECT_EQ(slots.waiting(), 1u);
  held[0].reset();
  ioc.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(slots.running(), 1u);
  held[2].reset();
  EXPECT_EQ(slots.running(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
}

TEST(InvocationSlots, NoBoundWithALimitOfZero) {
  asio::io_context ioc;
  InvocationSlots slots(0);
  std::vector<std::string> order;
  std::vector<std::optional<InvocationSlots::Slot>> held(50);
  for (std::size_t i = 0; i < held.size(); ++i) {
    asio::co_spawn(ioc, invoke(slots, Priority::relay, std::to_string(i), order, held[i]), asio::detached);
  }
  ioc.run();
  EXPECT_EQ(order.size(), held.size());
  EXPECT_EQ(slots.waiting(), 0u);
}

}  // namespace
}  // namespace palaverly::agents
