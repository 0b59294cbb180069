#include "base/outbound_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palaverly::base {
namespace {

SharedFrames block(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

// Plays the writer: takes what waits and writes it `chunk` bytes at a time, `limit` bytes in all.
std::string write(OutboundQueue& queue, std::size_t chunk, std::size_t limit = SIZE_MAX) {
  std::string wire;
  while (wire.size() < limit && queue.takeWaiting()) {
    iovec parts[3];  // fewer parts than blocks: a write stops at the gather limit
    const std::size_t count = queue.gather(parts);
    std::size_t written = 0;
    for (std::size_t i = 0; i < count && written < chunk && wire.size() < limit; ++i) {
      const std::size_t take = std::min({chunk - written, parts[i].iov_len, limit - wire.size()});
      wire.append(static_cast<const char*>(parts[i].iov_base), take);
      written += take;
    }
    queue.freeBound(queue.markWritten(written));
  }
  return wire;
}

struct BoundCase {
  const char* name;
  std::vector<std::size_t> pushes;  // block sizes, in order
  std::vector<bool> accepted;       // what push answers for each
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class Bound : public ::testing::TestWithParam<BoundCase> {};

// A bound of 10 bytes besides the oldest block not yet out.
TEST_P(Bound, LeavesTheOldestBlockOut) {
  OutboundQueue queue(10);
  std::vector<bool> accepted;
  for (std::size_t size : GetParam().pushes) accepted.push_back(queue.push(block(std::string(size, 'x'))));
  EXPECT_EQ(accepted, GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bound,
    ::testing::Values(BoundCase{"UpToTheBound", {4, 6, 4}, {true, true, true}},
                      BoundCase{"OneBytePast", {4, 6, 5}, {true, true, false}},
                      BoundCase{"OneBlockLargerThanTheBound", {100, 10}, {true, true}},
                      BoundCase{"BehindALargeBlock", {100, 10, 1}, {true, true, false}},
                      BoundCase{"LargeSecondBlock", {1, 11}, {true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutboundQueue, WritesHistoryFirstThenBlocksInOrderAcrossPartialWrites) {
  OutboundQueue queue(1 << 20);
  ASSERT_TRUE(queue.push(block("live1 ")));
  ASSERT_TRUE(queue.push(block("live2 ")));
  queue.putFirst({block("hist1 "), block("hist2 ")});
  ASSERT_TRUE(queue.push(block("live3")));
  EXPECT_EQ(write(queue, 4), "hist1 hist2 live1 live2 live3");
  EXPECT_FALSE(queue.hasWaiting());
  EXPECT_FALSE(queue.takeWaiting());
  EXPECT_EQ(queue.queuedBytes(), 0u);
}

// The history counts as the oldest block: larger than the bound, it still goes to a page that
// keeps up, and what comes live beside it is bounded as ever; once it is out, it frees its part.
TEST(OutboundQueue, AHistoryCountsAsTheOldestBlock) {
  OutboundQueue queue(10);
  ASSERT_TRUE(queue.push(block("live1")));
  EXPECT_TRUE(queue.putFirst({block(std::string(30, 'h'))}, true));
  EXPECT_EQ(queue.queuedBytes(), 35u);
  EXPECT_TRUE(queue.push(block("live2")));
  EXPECT_FALSE(queue.push(block("x")));
  EXPECT_EQ(write(queue, 7, 30), std::string(30, 'h'));
  EXPECT_EQ(queue.queuedBytes(), 11u);
}

TEST(OutboundQueue, BlocksWrittenOutFreeTheBound) {
  OutboundQueue queue(10);
  ASSERT_TRUE(queue.push(block(std::string(100, 'a'))));
  ASSERT_TRUE(queue.push(block(std::string(10, 'b'))));
  EXPECT_EQ(queue.queuedBytes(), 110u);
  // Half of the large block out frees nothing (a copy of the queue is still full); all of it
  // makes the next block the oldest.
  EXPECT_EQ(write(queue, 50, 50).size(), 50u);
  EXPECT_FALSE(OutboundQueue(queue).push(block("c")));
  EXPECT_EQ(write(queue, 50, 50).size(), 50u);
  EXPECT_EQ(queue.queuedBytes(), 10u);
  EXPECT_TRUE(queue.push(block(std::string(10, 'c'))));
  EXPECT_FALSE(queue.push(block("d")));
}

TEST(OutboundQueue, TheLastBlockDropsWhatWaitsButReplies) {
  OutboundQueue queue(1 << 20);
  ASSERT_TRUE(queue.push(block("msg1 ")));
  ASSERT_TRUE(queue.push(block("pong "), true));
  ASSERT_TRUE(queue.push(block("msg2 ")));
  queue.closeWith(block("close"));
  EXPECT_EQ(queue.queuedBytes(), 0u);
  EXPECT_EQ(write(queue, 3), "pong close");
}

// A stop of the server lets what is queued go out before the close, and the bound then holds
// nothing back, so that the close cannot be refused.
TEST(OutboundQueue, ClosingAfterWaitingKeepsEveryBlockAheadOfTheLast) {
  OutboundQueue queue(10);
  ASSERT_TRUE(queue.push(block("taken ")));
  ASSERT_TRUE(queue.takeWaiting());
  ASSERT_TRUE(queue.push(block("msg1 ")));
  ASSERT_TRUE(queue.push(block("msg2 ")));
  queue.closeAfterWaiting(block("close"));
  EXPECT_EQ(queue.queuedBytes(), 0u);
  EXPECT_EQ(write(queue, 4), "taken msg1 msg2 close");
  EXPECT_EQ(queue.queuedBytes(), 0u);
}

// The keep-alive queues its one shared ping only when the previous one has been taken.
TEST(OutboundQueue, TellsWhetherTheBlockItselfWaits) {
  OutboundQueue queue(1 << 20);
  const SharedFrames ping = block("ping");
  EXPECT_FALSE(queue.holdsWaiting(ping));
  queue.putFirst({ping});
  ASSERT_TRUE(queue.push(block("msg")));
  EXPECT_TRUE(queue.holdsWaiting(ping));
  EXPECT_FALSE(queue.holdsWaiting(block("ping")));
  ASSERT_TRUE(queue.takeWaiting());
  EXPECT_FALSE(queue.holdsWaiting(ping));
}

TEST(OutboundQueue, BlocksAlreadyTakenStillGoOutWhenTheWaitingAreDropped) {
  OutboundQueue queue(1 << 20);
  ASSERT_TRUE(queue.push(block("taken ")));
  ASSERT_TRUE(queue.takeWaiting());
  ASSERT_TRUE(queue.push(block("waiting")));
  queue.dropWaiting();
  EXPECT_EQ(write(queue, 100), "taken ");
  queue.releaseMemory(false);
  EXPECT_FALSE(queue.takeWaiting());
}

}  // namespace
}  // namespace palaverly::base
