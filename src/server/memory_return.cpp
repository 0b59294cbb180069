#include "server/memory_return.hpp"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

namespace palaverly::server {
namespace {

namespace asio = boost::asio;

constexpr auto kInterval = std::chrono::seconds(1);
// What a burst must have given back for a trim: less is not worth the walk over the heaps.
constexpr std::size_t kReleasedBytes = 16 * 1024 * 1024;
// Pages that have left: each held a few KiB while it joined, in many small blocks.
constexpr std::size_t kLeftPages = 1000;
// Ticks a trim waits for a burst that goes on giving back.
constexpr unsigned kMostTicksWaited = 5;

// What the watch keeps from tick to tick.
class Watch {
 public:
  Watch(asio::any_io_executor trimmer, base::PagesMemory& pages, net::RequestMemory& requests)
      : trimmer_(std::move(trimmer)), pages_(pages), requests_(requests) {}

  void tick() {
    const base::PagesMemory::Peaks pagePeaks = pages_.takePeaks();
    peakHeld_ = std::max(peakHeld_, pagePeaks.held + requests_.takePeak());
    peakPages_ = std::max(peakPages_, pagePeaks.pages);
    const std::size_t held = pages_.held() + requests_.held();
    const std::size_t open = pages_.pages();
    const bool falling = held < lastHeld_ || open < lastOpen_;
    lastHeld_ = held;
    lastOpen_ = open;
    if (peakHeld_ - std::min(peakHeld_, held) < kReleasedBytes &&
        peakPages_ - std::min(peakPages_, open) < kLeftPages) {
      waited_ = 0;
      return;
    }
    // The accounts let go of a closed connection before its buffers are freed, and pages leave
    // one by one: the trim waits for a tick with nothing more going, or a few at most.
    if (falling && ++waited_ < kMostTicksWaited) return;
    waited_ = 0;
    peakHeld_ = held;
    peakPages_ = open;
    asio::post(trimmer_, [] { ::malloc_trim(0); });
  }

 private:
  const asio::any_io_executor trimmer_;
  base::PagesMemory& pages_;
  net::RequestMemory& requests_;
  // The most held since the last trim, and how many pages there were at most.
  std::size_t peakHeld_ = 0;
  std::size_t peakPages_ = 0;
  // What the tick before saw: a burst is over once nothing more goes.
  std::size_t lastHeld_ = 0;
  std::size_t lastOpen_ = 0;
  unsigned waited_ = 0;
};

// Past this a block is a mapping of its own.
constexpr int kMapThreshold = 256 * 1024;

}  // namespace

void mapLargeBlocksAlways() { ::mallopt(M_MMAP_THRESHOLD, kMapThreshold); }

std::unique_ptr<Ticker> returnMemoryAfterBursts(asio::io_context& ioc, asio::any_io_executor trimmer,
                                                base::PagesMemory& pages, net::RequestMemory& requests) {
  auto watch = std::make_shared<Watch>(std::move(trimmer), pages, requests);
  return std::make_unique<Ticker>(ioc.get_executor(), kInterval, [watch] { watch->tick(); });
}

}  // namespace palaverly::server
