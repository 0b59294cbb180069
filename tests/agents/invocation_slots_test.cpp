#include "agents/invocation_slots.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <string>
#include <vector>

namespace palaverly::agents {
namespace {

namespace asio = boost::asio;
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
