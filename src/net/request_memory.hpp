#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace palaverly::net {

// The bytes that unfinished requests hold across every connection, kept under one bound. A
// connection registers as a holder and reports how much its buffers hold while a request is
// being read; when a report would pass the bound, the holders with the most are closed until
// the rest fits, the reporter itself included when it is the largest. Holders that are not in a
// request's read (a handler running, a WebSocket between messages) are left out of the count
// and of every choice. A WebSocket page that has received part of a frame or of a message holds
// it as a request being read does.
//
// Thread-safe: connections report from strands of a multi-threaded io_context. A closer is
// called after the lock is let go, so it may post to its connection's strand and return.
class RequestMemory {
 public:
  using Closer = std::function<void()>;

  // 0: no bound; the holders are still known, for shed().
  explicit RequestMemory(std::size_t bound) : bound_(bound) {}
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  // One connection's share. Moves, never copies; the destructor credits what it held.
  class Holder {
   public:
    Holder() = default;
    Holder(Holder&& other) noexcept : memory_(std::exchange(other.memory_, nullptr)), id_(other.id_) {}
    Holder& operator=(Holder&& other) noexcept;
    ~Holder() { reset(); }

    // The bytes this connection's unfinished request holds now. False when the connection has
    // been chosen to close (now or earlier); it should then stop reading.
    bool hold(std::size_t bytes) { return memory_ == nullptr || memory_->hold(id_, bytes); }
    // The request is read (or given up): its bytes are no longer counted, and the connection is
    // no candidate for closing until it holds again.
    void release() {
      if (memory_) memory_->release(id_);
    }
    // Leaves the accounting for good, as a connection does that becomes a WebSocket.
    void reset();
    explicit operator bool() const { return memory_ != nullptr; }

   private:
    friend class RequestMemory;
    Holder(RequestMemory* memory, std::uint64_t id) : memory_(memory), id_(id) {}
    RequestMemory* memory_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // A new holder, counting nothing and no candidate until its first hold(). Without
  // `shedForDescriptors` (a page), shed() leaves it be.
  Holder enter(Closer closer, bool shedForDescriptors = true);

  // Closes up to `count` holders that are reading a request, the largest first and, among equal
  // ones, the oldest, pages left out; for a server out of descriptors. Returns how many were chosen (a closer
  // may still spare its connection).
  std::size_t shed(std::size_t count);

  // For a stop of the server: the closers of every holder but the pages, whose close is the
  // hub's. A connection waiting for a request or reading one closes; one whose handler runs
  // answers first. Returns how many closers were called.
  std::size_t closeAll();

  std::size_t held() const;
  std::size_t bound() const { return bound_; }
  // The most held at once since the last call, which starts the next count from what is held
  // now: how much a burst that has ended gave back.
  std::size_t takePeak();

 private:
  struct Entry {
    Closer closer;
    std::size_t bytes = 0;
    bool counted = false;  // in byHolding_ and in total_
    bool closing = false;
    bool shedForDescriptors = true;
  };
  // Largest first; among equal holdings the oldest (smallest id) first.
  struct LargestFirst {
    bool operator()(const std::pair<std::size_t, std::uint64_t>& a,
                    const std::pair<std::size_t, std::uint64_t>& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };
  using ByHolding = std::set<std::pair<std::size_t, std::uint64_t>, LargestFirst>;

  bool hold(std::uint64_t id, std::size_t bytes);
  void release(std::uint64_t id);
  void leave(std::uint64_t id);
  void uncount(std::uint64_t id, Entry& entry);
  // Takes the holder `at` of byHolding_ out of the count and returns its closer. A holder
  // taken for good fails every later hold(); one shed for descriptors that turns out to have
  // finished reading before its close runs goes on and may hold again.
  Closer take(ByHolding::const_iterator at, bool forGood);

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::size_t total_ = 0;
  std::size_t peak_ = 0;
  std::map<std::uint64_t, Entry> entries_;
  ByHolding byHolding_;
};

}  // namespace palaverly::net
