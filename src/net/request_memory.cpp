/*
 * Keeps one total of the bytes held by requests being read, and picks the largest holders to close
 * when it passes the bound. Each holder has an entry by id; while it is counted, its size and id
 * also stand in an ordered set, and the total is the sum over that set. Choices are made under the
 * lock, but closers are gathered and run after it is released, since one that came back into this
 * object would otherwise deadlock.
 */
#include "net/request_memory.hpp"

#include <algorithm>
#include <vector>

namespace palaverly::net {

RequestMemory::Holder& RequestMemory::Holder::operator=(Holder&& other) noexcept {
  if (this != &other) {
    // The old share is given up before the new one is taken; on self-assignment this would drop
    // the very entry being kept.
    reset();
    memory_ = std::exchange(other.memory_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void RequestMemory::Holder::reset() {
  // The pointer is cleared first, so a second reset or the destructor finds nothing to leave. It
  // is a bare pointer: the RequestMemory must outlive its holders.
  if (memory_) std::exchange(memory_, nullptr)->leave(id_);
}

RequestMemory::Holder RequestMemory::enter(Closer closer, bool shedForDescriptors) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = nextId_++;
  Entry entry{std::move(closer)};
  entry.shedForDescriptors = shedForDescriptors;
  entries_.emplace(id, std::move(entry));
  return Holder(this, id);
}

bool RequestMemory::hold(std::uint64_t id, std::size_t bytes) {
  std::vector<Closer> victims;
  bool chosen = false;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.closing) return false;
    Entry& entry = it->second;
    // A connection that reads small requests one after another reports the same buffer each time.
    if (entry.counted && entry.bytes == bytes) return true;
    // A report replaces the previous one rather than adding to it.
    uncount(id, entry);
    entry.bytes = bytes;
    entry.counted = true;
    total_ += bytes;
    byHolding_.emplace(bytes, id);
    // Taken before any holder is closed, so the peak can exceed the bound.
    peak_ = std::max(peak_, total_);
    // With a bound of 100 and holders of 60 and 30, a report raising the 30 to 50 makes 110: the
    // 60 is taken, 50 remain, and the reporter goes on.
    while (bound_ != 0 && total_ > bound_ && !byHolding_.empty()) {
      chosen = chosen || byHolding_.begin()->second == id;
      victims.push_back(take(byHolding_.begin(), true));
    }
  }
  for (auto& close : victims) {
    if (close) close();
  }
  return !chosen;
}

void RequestMemory::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) uncount(id, it->second);
}

void RequestMemory::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  uncount(id, it->second);
  entries_.erase(it);
}

std::size_t RequestMemory::shed(std::size_t count) {
  std::vector<Closer> victims;
  {
    std::lock_guard lock(mutex_);
    for (auto at = byHolding_.begin(); victims.size() < count && at != byHolding_.end();) {
      if (!entries_.at(at->second).shedForDescriptors) {
        ++at;
        continue;
      }
      // The iterator must step on before take() runs, because take() erases the element it pointed
      // to.
      victims.push_back(take(at++, false));
    }
  }
  for (auto& close : victims) {
    if (close) close();
  }
  return victims.size();
}

std::size_t RequestMemory::closeAll() {
  std::vector<Closer> closers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      // Closers are copied and the entries stay, so one already chosen by hold() may be called
      // again here.
      if (entry.shedForDescriptors && entry.closer) closers.push_back(entry.closer);
    }
  }
  for (auto& close : closers) close();
  return closers.size();
}

std::size_t RequestMemory::held() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t RequestMemory::takePeak() {
  std::lock_guard lock(mutex_);
  return std::exchange(peak_, total_);
}

void RequestMemory::uncount(std::uint64_t id, Entry& entry) {
  if (!entry.counted) return;
  // The set is keyed by size and id, so the entry's old size must still be in place when it is
  // erased.
  byHolding_.erase({entry.bytes, id});
  total_ -= entry.bytes;
  entry.bytes = 0;
  entry.counted = false;
}

RequestMemory::Closer RequestMemory::take(ByHolding::const_iterator at, bool forGood) {
  std::uint64_t id = at->second;
  Entry& entry = entries_.at(id);
  uncount(id, entry);
  entry.closing = forGood;
  return entry.closer;
}

}  // namespace palaverly::net
