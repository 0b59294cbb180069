/*
 * Keeps two tallies: held_, the bytes of the blocks alive, kept by the constructor and destructor
 * of Counted, and a holding figure in each page's entry, stored through its Page handle. enforce()
 * is set off by the first and picks pages by the second. enter() adds an entry and the handle's
 * reset() erases it through leave(). The mutex guards the map, while both tallies are relaxed
 * atomics.
 */
#include "base/pages_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/metrics.hpp"

namespace palaverly::base {

// The block and its bytes in one allocation, as make_shared of the string alone would be.
struct PagesMemory::Counted {
  // The capacity is counted, as that is what the string occupies, and kept in size so that the
  // destructor takes off exactly what was added. size reads bytes, so it must be declared after
  // it.
  Counted(PagesMemory& memory, std::string text) : account(memory), bytes(std::move(text)), size(bytes.capacity()) {
    const std::size_t now = account.held_.fetch_add(size, std::memory_order_relaxed) + size;
    // A racing maker may leave a peak a little low; it is a hint for giving memory back.
    if (now > account.peakHeld_.load(std::memory_order_relaxed)) {
      account.peakHeld_.store(now, std::memory_order_relaxed);
    }
  }
  ~Counted() { account.held_.fetch_sub(size, std::memory_order_relaxed); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  PagesMemory& account;
  const std::string bytes;
  const std::size_t size;
};

SharedFrames PagesMemory::frames(std::string bytes) {
  auto block = std::make_shared<const Counted>(*this, std::move(bytes));
  // Holders see only the string but share ownership of the whole Counted, whose destructor settles
  // the account.
  return SharedFrames(block, &block->bytes);
}

PagesMemory::Page& PagesMemory::Page::operator=(Page&& other) noexcept {
  if (this != &other) {
    reset();
    memory_ = std::exchange(other.memory_, nullptr);
    id_ = other.id_;
    holding_ = other.holding_;
  }
  return *this;
}

void PagesMemory::Page::reset() {
  // Cleared first, since leave() destroys the entry it points into.
  holding_ = nullptr;
  if (memory_) std::exchange(memory_, nullptr)->leave(id_);
}

PagesMemory::Page PagesMemory::enter(Closer closer) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextId_++;
  auto [it, inserted] = entries_.try_emplace(id);
  it->second.closer = std::move(closer);
  peakPages_ = std::max(peakPages_, entries_.size());
  // A map's nodes stay in place, so this pointer holds until leave() erases the entry.
  return Page(this, id, &it->second.holding);
}

void PagesMemory::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::size_t PagesMemory::enforce() {
  if (bound_ == 0 || held_.load(std::memory_order_relaxed) <= bound_) return 0;
  std::vector<Closer> victims;
  {
    std::lock_guard lock(mutex_);
    // Over the bound is rare and short: one walk over the pages finds what to close.
    std::size_t freeing = 0;
    std::vector<std::pair<std::size_t, Entry*>> candidates;
    for (auto& [id, entry] : entries_) {
      const std::size_t holding = entry.holding.load(std::memory_order_relaxed);
      if (entry.closing) {
        freeing += holding;
      } else if (holding > 0) {
        candidates.emplace_back(holding, &entry);
      }
    }
    // With a bound of 100, 150 held and 20 of it in closing pages, left is 130; closing a page of
    // 40 brings it to 90 and ends the loop. Shared blocks count in several pages, so the
    // subtractions are clamped at 0.
    std::size_t left = held_.load(std::memory_order_relaxed);
    left -= std::min(left, freeing);
    // Largest first; among equal ones the oldest, whose entry comes first in the map.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [holding, entry] : candidates) {
      if (left <= bound_) break;
      entry->closing = true;
      left -= std::min(left, holding);
      victims.push_back(entry->closer);
    }
  }
  // Called without the lock, because a closer that resets its Page comes back through leave(),
  // which takes it.
  for (auto& close : victims) close();
  if (!victims.empty()) Metrics::add(metrics().pagesDroppedMemory, victims.size());
  return victims.size();
}

std::size_t PagesMemory::pages() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

PagesMemory::Peaks PagesMemory::takePeaks() {
  std::lock_guard lock(mutex_);
  Peaks peaks{peakHeld_.exchange(held_.load(std::memory_order_relaxed), std::memory_order_relaxed),
              std::exchange(peakPages_, entries_.size())};
  peaks.held = std::max(peaks.held, held_.load(std::memory_order_relaxed));
  return peaks;
}

std::size_t physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 on failure, which the casts would turn into a huge size.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
}

}  // namespace palaverly::base
