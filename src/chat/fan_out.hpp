#pragma once
// The fan-out: frames queued in the order of the log's lines, handed out in batches to the
// room's shards, and each shard's pages written by the shard's own writer. It owns the shards;
// the page registry puts pages in them and takes them out.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/frame_sink.hpp"
#include "base/pages_memory.hpp"
#include "base/result.hpp"
#include "chat/log_appender.hpp"
#include "chat/shard.hpp"

namespace palaverly::chat {

class FanOut {
 public:
  using Runner = std::function<void(std::function<void()> work)>;

  struct Settings {
    // Where the handing-out of batches runs. Given one (a post to the pages' event loop), the
    // frame that starts a batch leaves the handing-out to it, so that the messages read in the
    // same pass of the loop join that batch and each page is written once for all of them.
    // Without one, the caller that starts a batch hands it out before it returns.
    Runner batchRunner;
    // One per thread of the loop. The hand-out writes one shard itself and leaves the others
    // to writers of their own through the batch runner.
    std::size_t shards = 1;
    // Where the frames of presence and typing wait when no other frame starts a batch: it runs
    // the hand-out a while later (kPresenceGathering), so that a burst of joins or of typing is
    // one write for each page, not one each. Without one, those frames go out as any other.
    Runner delayedRunner;
  };

  // `memory` counts every block of frames made here, and may close the pages holding the most;
  // it must outlive every block. Without it (a fan-out alone, as in a test, whose pages may
  // outlive it) blocks are counted nowhere.
  FanOut(LogAppender& appender, base::PagesMemory& memory, Settings settings);
  FanOut(LogAppender& appender, Settings settings);
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // Queues the frame for `audience` (null: every page). A non-empty `logLine` is appended to
  // the log first, under the same lock, so that the pages see frames in the order of the log's
  // lines and every batch knows where the log ends after it. `presenceChange`: the number of
  // the change of presence the frame tells (0: none). `mayWait`: it may wait for the delayed
  // runner.
  void queue(std::string_view frame, std::string_view logLine, std::shared_ptr<const Audience> audience,
             std::uint64_t presenceChange = 0, bool mayWait = false);

  // Opens the log anew and returns once a join reads history from the new file: the switch is
  // handed out as a batch (an empty one when nothing is pending) and taken by every shard.
  base::Result<void> reopenLog();

  std::size_t shardCount() const { return shards_.size(); }
  Shard& shard(std::size_t index) { return *shards_[index]; }
  // The lowest change of presence every shard has been written.
  std::uint64_t presenceEverywhere(std::uint64_t last) const;

  // A block of frames, counted in the pages' account.
  base::SharedFrames block(std::string frames) const {
    if (memory_) return memory_->frames(std::move(frames));
    return std::make_shared<const std::string>(std::move(frames));
  }
  // Past the pages' bound, closes the pages holding the most; called with no lock held.
  void enforceMemory() const {
    if (memory_) memory_->enforce();
  }
  // The bytes of frames the pages hold unsent now, each block once; 0 without the account.
  std::size_t unsentBytes() const { return memory_ ? memory_->held() : 0; }

 private:
  // What one round of a shard's writer did, counted once per round into the metrics.
  struct Written {
    std::uint64_t reached = 0;       // pages given the shared blocks
    std::uint64_t dropped = 0;       // pages closed for a full queue
    std::uint64_t directFrames = 0;  // frames of pages given a list of their own, per page
    std::uint64_t directBytes = 0;
  };

  FanOut(LogAppender& appender, base::PagesMemory* memory, Settings settings);
  void flushDelayed();
  void flushPending();
  void handOutBatches();  // once this caller is the one handing out
  // Takes what is pending as one batch; false when nothing is (and no reopen waits).
  bool takeBatch(Batch& batch);
  // Queues the batch on every shard, and notes in `toStart` the shards that have no writer yet.
  void queueOnShards(const Batch& batch, std::vector<std::size_t>& toStart);
  void startDrain(std::size_t shard);
  void drainShard(Shard& shard);
  void writeBatches(Shard& shard, const std::vector<Batch>& batches);
  void writeEveryPage(Shard& shard, Written& written);
  void writeTargeted(Shard& shard, const std::vector<Batch>& batches, Written& written);

  LogAppender& appender_;
  base::PagesMemory* const memory_;  // null: blocks are counted nowhere
  const Runner batchRunner_;
  const Runner delayedRunner_;
  std::vector<std::unique_ptr<Shard>> shards_;

  std::mutex pendingMu_;  // guards the log's appends, its reopening and the fields below
  std::string pending_;   // frames queued and not yet handed to the shards
  std::vector<Segment> pendingSegments_;  // with frames for an audience: what came before pending_
  // Whom the frames in pending_ are for: null for every page.
  std::shared_ptr<const Audience> pendingAudience_;
  std::uint64_t pendingFrames_ = 0;  // how many frames `pending_` and `pendingSegments_` hold
  std::uint64_t pendingSegmentFrames_ = 0;  // of those, the ones in `pendingSegments_`
  std::uint64_t pendingLogEnd_;  // where the log ends after the last message in pending_
  std::uint64_t pendingPresenceChange_ = 0;  // the last change of presence queued
  // The reopen's handshake: reopens so far, and of those the ones a batch has taken to the
  // shards (each shard then notes its own in Shard::reopensTaken).
  std::uint64_t reopens_ = 0;
  std::uint64_t handedReopens_ = 0;
  std::condition_variable reopenHandedOut_;
  bool flushing_ = false;    // a hand-out of batches is under way, or left to the batch runner
  bool delayArmed_ = false;  // frames wait for the delayed runner's hand-out
  bool handingOut_ = false;  // a caller is handing out batches
};

}  // namespace palaverly::chat
