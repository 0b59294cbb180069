#include "base/pages_memory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palaverly::base {
namespace {

struct Pages {
  explicit Pages(std::size_t bound) : memory(bound) {}
  PagesMemory::Page& add() {
    const std::size_t index = pages.size();
    pages.push_back(memory.enter([this, index] { closed.push_back(index); }));
    return pages.back();
  }
  PagesMemory memory;
  std::vector<PagesMemory::Page> pages;
  std::vector<std::size_t> closed;
};

TEST(PagesMemory, ABlockCountsOnceWhileItLivesHoweverManyHoldIt) {
  PagesMemory memory(0);
  SharedFrames block = memory.frames(std::string(1000, 'x'));
  const std::size_t counted = memory.held();
  EXPECT_GE(counted, 1000u);
  std::vector<SharedFrames> holders(100, block);
  EXPECT_EQ(memory.held(), counted);
  EXPECT_EQ(*block, std::string(1000, 'x'));
  block.reset();
  holders.clear();
  EXPECT_EQ(memory.held(), 0u);
}

// Past the bound, the pages holding the most go until what the rest hold fits; a page already
// closing counts as freeing what it holds, and one holding nothing is never chosen.
TEST(PagesMemory, PastTheBoundTheLargestGoFirstUntilTheRestFits) {
  Pages pages(10000);
  pages.pages.reserve(5);
  for (std::size_t holding : {3000, 9000, 0, 6000, 3000}) pages.add().holding(holding);
  SharedFrames blocks = pages.memory.frames(std::string(21000, 'x'));
  EXPECT_EQ(pages.memory.enforce(), 2u);
  EXPECT_EQ(pages.closed, (std::vector<std::size_t>{1, 3}));
  // Those two still hold what they held until they are gone: nothing more is closed meanwhile.
  EXPECT_EQ(pages.memory.enforce(), 0u);
  EXPECT_EQ(pages.closed.size(), 2u);
}

TEST(PagesMemory, UnderTheBoundOrWithoutOneNothingIsClosed) {
  for (std::size_t bound : {std::size_t{0}, std::size_t{1} << 20}) {
    Pages pages(bound);
    pages.add().holding(50000);
    SharedFrames block = pages.memory.frames(std::string(50000, 'x'));
    EXPECT_EQ(pages.memory.enforce(), 0u) << bound;
  }
}

TEST(PagesMemory, PeaksTellWhatABurstGaveBack) {
  PagesMemory memory(0);
  {
    std::vector<PagesMemory::Page> burst;
    for (int i = 0; i < 3; ++i) burst.push_back(memory.enter([] {}));
    SharedFrames block = memory.frames(std::string(5000, 'x'));
  }
  const PagesMemory::Peaks peaks = memory.takePeaks();
  EXPECT_GE(peaks.held, 5000u);
  EXPECT_EQ(peaks.pages, 3u);
  EXPECT_EQ(memory.takePeaks().pages, 0u);
  EXPECT_EQ(memory.takePeaks().held, 0u);
}

}  // namespace
}  // namespace palaverly::base
