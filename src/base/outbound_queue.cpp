/*
 * Moves blocks of frames through two lists: they enter waiting_, and takeWaiting() hands them on
 * to taken_, where sentEntries_ and sentBytes_ keep the writer's place, so a partial write resumes
 * inside a block. A counted block weighs on queuedBytes_ in both lists, until the writer passes
 * the result of markWritten() to freeBound(). Its round is thus takeWaiting(), gather(), the
 * write, markWritten(), freeBound().
 */
#include "base/outbound_queue.hpp"

#include <algorithm>

namespace palaverly::base {

// The block is queued even when the answer is false. With a bound of 4 MB, a 5 MB block on an
// empty queue passes (5 - 5 = 0), 3 MB more passes (8 - 5 = 3), and another 2 MB does not (10 - 5
// = 5).
bool OutboundQueue::push(SharedFrames frames, bool reply) {
  if (queuedBytes_ == 0) oldestBytes_ = frames->size();
  queuedBytes_ += frames->size();
  waiting_.push_back({std::move(frames), true, reply});
  return queuedBytes_ - oldestBytes_ <= boundBytes_;
}

bool OutboundQueue::putFirst(std::vector<SharedFrames> first, bool counted) {
  counted = counted && !closing_;
  waiting_.insert(waiting_.begin(), first.size(), Entry{});
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (counted) queuedBytes_ += first[i]->size();
    waiting_[i].frames = std::move(first[i]);
    waiting_[i].counted = counted;
  }
  if (counted) oldestBytes_ = oldestCounted();
  return queuedBytes_ - oldestBytes_ <= boundBytes_;
}

void OutboundQueue::closeWith(SharedFrames last) {
  closing_ = true;
  // Blocks already in taken_ are left alone: one may be half written, and cutting it would garble
  // the stream.
  std::erase_if(waiting_, [](const Entry& entry) { return !entry.reply; });
  queuedBytes_ = 0;
  oldestBytes_ = 0;
  // Marked as a reply so that a repeated closeWith() keeps it.
  waiting_.push_back({std::move(last), false, true});
}

void OutboundQueue::closeAfterWaiting(SharedFrames last) {
  closing_ = true;
  queuedBytes_ = 0;
  oldestBytes_ = 0;
  waiting_.push_back({std::move(last), false, true});
}

void OutboundQueue::dropWaiting() {
  waiting_.clear();
  queuedBytes_ = 0;
  oldestBytes_ = 0;
}

bool OutboundQueue::holdsWaiting(const SharedFrames& block) const {
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const Entry& entry) { return entry.frames == block; });
}

bool OutboundQueue::takeWaiting() {
  if (sentEntries_ > 0) {
    taken_.erase(taken_.begin(), taken_.begin() + static_cast<std::ptrdiff_t>(sentEntries_));
    sentEntries_ = 0;
  }
  if (taken_.empty()) {
    taken_.swap(waiting_);
  } else {
    for (auto& entry : waiting_) taken_.push_back(std::move(entry));
    waiting_.clear();
  }
  return !taken_.empty();
}

std::size_t OutboundQueue::gather(std::span<iovec> parts) const {
  std::size_t count = 0;
  // Only the first unsent block can be partly written; later ones start at 0.
  std::size_t offset = sentBytes_;
  for (std::size_t i = sentEntries_; i < taken_.size() && count < parts.size(); ++i) {
    const std::string& bytes = *taken_[i].frames;
    parts[count].iov_base = const_cast<char*>(bytes.data() + offset);
    parts[count].iov_len = bytes.size() - offset;
    ++count;
    offset = 0;
  }
  return count;
}

// With counted blocks of 10 and 20 bytes, 15 written finishes the first, leaves sentBytes_ at 5
// and returns 10.
std::size_t OutboundQueue::markWritten(std::size_t written) {
  std::size_t doneCounted = 0;
  while (written > 0 && sentEntries_ < taken_.size()) {
    Entry& entry = taken_[sentEntries_];
    const std::size_t left = entry.frames->size() - sentBytes_;
    if (written < left) {
      sentBytes_ += written;
      break;
    }
    written -= left;
    if (entry.counted) doneCounted += entry.frames->size();
    entry.frames.reset();
    sentBytes_ = 0;
    ++sentEntries_;
  }
  if (sentEntries_ == taken_.size()) {
    taken_.clear();
    sentEntries_ = 0;
  }
  return doneCounted;
}

void OutboundQueue::freeBound(std::size_t bytes) {
  // Once closing, or after the waiting blocks were dropped, the bound starts again from nothing.
  if (closing_ || bytes == 0 || bytes > queuedBytes_) return;
  queuedBytes_ -= bytes;
  oldestBytes_ = oldestCounted();
}

std::size_t OutboundQueue::oldestCounted() const {
  for (std::size_t i = sentEntries_; i < taken_.size(); ++i) {
    if (taken_[i].counted && taken_[i].frames) return taken_[i].frames->size();
  }
  for (const Entry& entry : waiting_) {
    if (entry.counted) return entry.frames->size();
  }
  return 0;
}

void OutboundQueue::releaseMemory(bool discardTaken) {
  if (discardTaken || sentEntries_ == taken_.size()) {
    // Swapping with an empty vector gives up the storage, which clear() would keep.
    std::vector<Entry>().swap(taken_);
    sentEntries_ = 0;
    sentBytes_ = 0;
  }
  if (waiting_.empty()) std::vector<Entry>().swap(waiting_);
}

}  // namespace palaverly::base
