#include "server/memory_return.hpp"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "base/spawn_detached.hpp"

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

asio::awaitable<void> watch(asio::any_io_executor trimmer, base::PagesMemory& pages, net::RequestMemory& requests) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The most held since the last trim, and how many pages there were at most.
  std::size_t peakHeld = 0;
  std::size_t peakPages = 0;
  // What the tick before saw: a burst is over once nothing more goes.
  std::size_t lastHeld = 0;
  std::size_t lastOpen = 0;
  unsigned waited = 0;
  for (;;) {
    timer.expires_after(kInterval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const base::PagesMemory::Peaks pagePeaks = pages.takePeaks();
    peakHeld = std::max(peakHeld, pagePeaks.held + requests.takePeak());
    peakPages = std::max(peakPages, pagePeaks.pages);
    const std::size_t held = pages.held() + requests.held();
    const std::size_t open = pages.pages();
    const bool falling = held < lastHeld || open < lastOpen;
    lastHeld = held;
    lastOpen = open;
    if (peakHeld - std::min(peakHeld, held) < kReleasedBytes && peakPages - std::min(peakPages, open) < kLeftPages) {
      waited = 0;
      continue;
    }
    // The accounts let go of a closed connection before its buffers are freed, and pages leave
    // one by one: the trim waits for a tick with nothing more going, or a few at most.
    if (falling && ++waited < kMostTicksWaited) continue;
    waited = 0;
    peakHeld = held;
    peakPages = open;
    asio::post(trimmer, [] { ::malloc_trim(0); });
  }
}

// Past this a block is a mapping of its own.
constexpr int kMapThreshold = 256 * 1024;

}  // namespace

void mapLargeBlocksAlways() { ::mallopt(M_MMAP_THRESHOLD, kMapThreshold); }

void returnMemoryAfterBursts(asio::io_context& ioc, asio::any_io_executor trimmer, base::PagesMemory& pages,
                             net::RequestMemory& requests) {
  base::spawnDetached(ioc.get_executor(), watch(std::move(trimmer), pages, requests), "memory return");
}

}  // namespace palaverly::server
