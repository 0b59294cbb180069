/*
 * Replays sequences of reports and releases from several holders against a shared byte budget,
 * then compares which holders were closed, in what order, and how many bytes remain counted. Each
 * holder's callback appends its index to `closed`, so that vector records the choices
 * RequestMemory made.
 */
#include "net/request_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace palaverly::net {
namespace {

// One step: holder `who` reports `bytes`, or (bytes < 0) releases its request.
struct Step {
  // Index into the four holders the test creates, so it must be 0 to 3.
  int who;
  long bytes;
};

struct AccountingCase {
  const char* name;
  std::size_t bound;
  std::vector<Step> steps;
  std::vector<int> closed;  // in the order chosen
  std::size_t heldAfter;
};

class Accounting : public ::testing::TestWithParam<AccountingCase> {};

TEST_P(Accounting, ClosesTheLargestHoldersFirst) {
  const auto& c = GetParam();
  RequestMemory memory(c.bound);
  std::vector<int> closed;
  // Declared last and so destroyed first, while the budget and the vector that the callbacks write
  // to still exist.
  std::vector<RequestMemory::Holder> holders;
  for (int i = 0; i < 4; ++i) holders.push_back(memory.enter([&closed, i] { closed.push_back(i); }));
  for (const Step& step : c.steps) {
    if (step.bytes < 0) {
      holders[step.who].release();
    } else {
      bool kept = holders[step.who].hold(static_cast<std::size_t>(step.bytes));
      // hold() must return false exactly when this holder has been closed, whether by this report
      // or by an earlier one.
      EXPECT_EQ(kept, std::find(closed.begin(), closed.end(), step.who) == closed.end());
    }
  }
  EXPECT_EQ(closed, c.closed);
  EXPECT_EQ(memory.held(), c.heldAfter);
}

// In "largest_other_closed" holder 1 grows from 20 to 40, which makes 70 + 40 = 110 against a
// bound of 100; holder 0 is closed and 40 remain. A bound of 0 sets no limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Accounting,
    ::testing::Values(
        AccountingCase{"under_the_bound", 100, {{0, 40}, {1, 60}}, {}, 100},
        AccountingCase{"largest_other_closed", 100, {{0, 70}, {1, 20}, {1, 40}}, {0}, 40},
        AccountingCase{"reader_itself_closed", 100, {{0, 20}, {1, 90}}, {1}, 20},
        AccountingCase{"equal_holders_oldest_first", 100, {{0, 50}, {1, 50}, {2, 1}}, {0}, 51},
        AccountingCase{"growth_replaces_not_adds", 100, {{0, 30}, {0, 60}, {0, 90}}, {}, 90},
        AccountingCase{"release_credits", 100, {{0, 90}, {0, -1}, {1, 90}}, {}, 90},
        AccountingCase{"release_twice_never_underflows", 100, {{0, 30}, {0, -1}, {0, -1}, {1, 10}}, {}, 10},
        AccountingCase{"a_closed_holder_stays_closed", 100, {{0, 200}, {0, 10}}, {0}, 0},
        AccountingCase{"no_bound", 0, {{0, 1'000'000}, {1, 1'000'000}}, {}, 2'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Accounting, ALeavingHolderCreditsWhatItHeld) {
  RequestMemory memory(100);
  {
    auto holder = memory.enter({});
    EXPECT_TRUE(holder.hold(80));
    // The 80 bytes move along with the holder and must be credited once, when `moved` dies, not a
    // second time by the emptied `holder`.
    auto moved = std::move(holder);
    EXPECT_EQ(memory.held(), 80u);
  }
  EXPECT_EQ(memory.held(), 0u);
}

// Out of descriptors: the largest go first, then the oldest; released ones are no candidates,
// and a shed holder that reads again is counted again.
TEST(Accounting, ShedTakesTheLargestThenTheOldestReaders) {
  RequestMemory memory(0);
  std::vector<int> closed;
  std::vector<RequestMemory::Holder> holders;
  for (int i = 0; i < 4; ++i) holders.push_back(memory.enter([&closed, i] { closed.push_back(i); }));
  // Holding zero bytes still makes a holder a candidate for shedding.
  holders[0].hold(0);
  holders[1].hold(0);
  holders[2].hold(500);
  holders[3].hold(900);
  holders[3].release();
  EXPECT_EQ(memory.shed(2), 2u);
  EXPECT_EQ(closed, (std::vector<int>{2, 0}));
  // Asks for five with one candidate left, so the return value is the number really closed.
  EXPECT_EQ(memory.shed(5), 1u);
  EXPECT_EQ(closed, (std::vector<int>{2, 0, 1}));
  EXPECT_TRUE(holders[0].hold(10));
  EXPECT_EQ(memory.held(), 10u);
}

}  // namespace
}  // namespace palaverly::net
