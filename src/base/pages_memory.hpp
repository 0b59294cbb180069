#pragma once
// The bytes of frames waiting to go to pages, across every page, kept under one bound. A block
// of frames is counted once while it lives, however many pages hold it: a batch written to ten
// thousand pages is one block in memory, and a page's own blocks (its history, the answers to
// its pings) are blocks of their own. Each page reports how many unsent bytes it holds, shared
// ones included; when the blocks alive pass the bound, the pages holding the most are closed
// until what the rest hold fits, since their own blocks are what closing them gives back.
//
// Thread-safe: blocks are made and freed on any thread, pages report from any thread without a
// lock, and a closer is called after the lock is let go.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/frame_sink.hpp"

namespace palaverly::base {

class PagesMemory {
 public:
  using Closer = std::function<void()>;

  // 0: no bound; blocks and pages are still counted.
  explicit PagesMemory(std::size_t bound) : bound_(bound) {}
  PagesMemory(const PagesMemory&) = delete;
  PagesMemory& operator=(const PagesMemory&) = delete;

  // A block of frames counted from now until its last holder lets it go. Outlives none of them:
  // the account must outlive every block it made.
  SharedFrames frames(std::string bytes);

  // One page's place in the account. Moves, never copies; the destructor leaves.
  class Page {
   public:
    Page() = default;
    Page(Page&& other) noexcept
        : memory_(std::exchange(other.memory_, nullptr)), id_(other.id_), holding_(other.holding_) {}
    Page& operator=(Page&& other) noexcept;
    ~Page() { reset(); }

    // The unsent bytes this page holds now, blocks shared with other pages included.
    void holding(std::size_t bytes) {
      if (holding_) holding_->store(bytes, std::memory_order_relaxed);
    }
    void reset();
    explicit operator bool() const { return memory_ != nullptr; }

   private:
    friend class PagesMemory;
    Page(PagesMemory* memory, std::uint64_t id, std::atomic<std::size_t>* holding)
        : memory_(memory), id_(id), holding_(holding) {}
    PagesMemory* memory_ = nullptr;
    std::uint64_t id_ = 0;
    std::atomic<std::size_t>* holding_ = nullptr;
  };

  // A new page, holding nothing; `closer` closes it (from any thread, once at most).
  Page enter(Closer closer);

  // While the blocks alive pass the bound, closes the pages holding the most, the largest
  // first, until what the pages not yet closed hold fits (a page already closing is taken as
  // freeing what it holds). Returns how many it closed. Cheap when under the bound: the callers
  // call it after each block they make, with no lock of theirs held.
  std::size_t enforce();

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t bound() const { return bound_; }
  std::size_t pages();

  // The most bytes held and pages in the account at once since the last call, which starts the
  // next count from now: how much a burst that has ended gave back.
  struct Peaks {
    std::size_t held = 0;
    std::size_t pages = 0;
  };
  Peaks takePeaks();

 private:
  struct Entry {
    Closer closer;
    std::atomic<std::size_t> holding{0};
    bool closing = false;
  };
  struct Counted;

  void leave(std::uint64_t id);

  const std::size_t bound_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peakHeld_{0};
  std::size_t peakPages_ = 0;  // under the lock
  std::mutex mutex_;  // guards the entries (not their holding, which pages store unlocked)
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

// A machine's memory, in bytes: what the default bound of the pages is taken from.
std::size_t physicalMemory();

}  // namespace palaverly::base
