#pragma once
// The frames waiting to go to one peer, bounded in bytes, and handed to its writer as many at a
// time as there are, so that one gathered write carries them all.
//
// Not safe for concurrent use by itself: its owner holds a lock around every call, except the
// writer's own gather() and markWritten(), which touch only what the writer has taken.
#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <vector>

#include "base/frame_sink.hpp"

namespace palaverly::base {

// The bound of a page's queue: the unsent bytes a page may hold besides the oldest block, and
// the most a join's history may take.
inline constexpr std::size_t kPageQueueBytes = 4 * 1024 * 1024;

class OutboundQueue {
 public:
  // `boundBytes`: how much may wait besides the oldest frame block not yet out.
  explicit OutboundQueue(std::size_t boundBytes) : boundBytes_(boundBytes) {}

  // Queues a block that counts toward the bound. False when the bound is passed: the peer has
  // stopped reading, and its owner lets it go rather than hold the room's memory. The oldest
  // block not yet out is left out of the bound, so one block larger than the bound still goes
  // to a peer that keeps up, with whatever is queued meanwhile behind it. `reply` marks an
  // answer to the peer's own control frame, which survives closeWith().
  bool push(SharedFrames frames, bool reply = false);
  // Puts blocks ahead of everything waiting: outside the bound (a ping), or, `counted`, toward
  // it as the oldest blocks not yet out (the history a peer is sent, which is bounded on its
  // own). False when the bound is passed, as for push().
  bool putFirst(std::vector<SharedFrames> first, bool counted = false);
  // Makes `last` the last block: waiting blocks other than replies are dropped, and nothing
  // counts toward the bound any more.
  void closeWith(SharedFrames last);
  // The same, keeping every waiting block ahead of `last`.
  void closeAfterWaiting(SharedFrames last);
  // Drops every waiting block.
  void dropWaiting();

  bool hasWaiting() const { return !waiting_.empty(); }
  // Nothing waits and the writer holds nothing: bytes may go to the peer straight away.
  bool empty() const { return waiting_.empty() && taken_.empty(); }
  // Whether `block` itself (not just the same bytes) waits to be taken by the writer.
  bool holdsWaiting(const SharedFrames& block) const;

  // The writer's side. takeWaiting() moves the waiting blocks behind those the writer holds and
  // tells whether it holds any; gather() points `parts` at the bytes not yet written, in order,
  // and gives how many it filled; markWritten() moves past bytes the socket took and gives the
  // bytes of counted blocks now wholly out, which freeBound() then takes off the bound.
  bool takeWaiting();
  std::size_t gather(std::span<iovec> parts) const;
  std::size_t markWritten(std::size_t written);
  void freeBound(std::size_t bytes);

  // Frees the lists' memory once they are empty, so that an idle peer holds none; with
  // `discardTaken`, the blocks the writer holds go too (the peer is closed).
  void releaseMemory(bool discardTaken);

  // Bytes of counted blocks not yet out, and the one of them the bound leaves out.
  std::size_t queuedBytes() const { return queuedBytes_; }

 private:
  struct Entry {
    SharedFrames frames;
    bool counted = false;  // counts toward the bound (pings and the last block do not)
    bool reply = false;    // answers a control frame of the peer's, so it goes before a close
  };

  std::size_t oldestCounted() const;

  std::size_t boundBytes_;
  std::vector<Entry> waiting_;
  // Held by the writer: the first sentEntries_ are out, and sentBytes_ of the next one.
  std::vector<Entry> taken_;
  std::size_t sentEntries_ = 0;
  std::size_t sentBytes_ = 0;
  std::size_t queuedBytes_ = 0;
  std::size_t oldestBytes_ = 0;
  bool closing_ = false;
};

}  // namespace palaverly::base
