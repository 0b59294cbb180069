#include "chat/fan_out.hpp"

#include <algorithm>
#include <utility>

#include "base/metrics.hpp"
#include "base/process_log.hpp"

namespace palaverly::chat {

FanOut::FanOut(LogAppender& appender, base::PagesMemory& memory, Settings settings)
    : FanOut(appender, &memory, std::move(settings)) {}

FanOut::FanOut(LogAppender& appender, Settings settings) : FanOut(appender, nullptr, std::move(settings)) {}

FanOut::FanOut(LogAppender& appender, base::PagesMemory* memory, Settings settings)
    : appender_(appender),
      memory_(memory),
      batchRunner_(std::move(settings.batchRunner)),
      delayedRunner_(std::move(settings.delayedRunner)) {
  const auto log = appender_.file();
  pendingLogEnd_ = log->end();
  for (std::size_t i = 0; i < std::max<std::size_t>(1, settings.shards); ++i) {
    auto shard = std::make_unique<Shard>();
    shard->deliveredLog = log;
    shard->deliveredLogEnd = pendingLogEnd_;
    shards_.push_back(std::move(shard));
  }
}

std::uint64_t FanOut::presenceEverywhere(std::uint64_t last) const {
  for (const auto& shard : shards_) last = std::min(last, shard->deliveredPresence.load(std::memory_order_relaxed));
  return last;
}

// The append and the queueing happen under one lock, so the pages see messages in the order of
// the log's lines, and the log's end is known for every batch.
void FanOut::queue(std::string_view frame, std::string_view logLine, std::shared_ptr<const Audience> audience,
                   std::uint64_t presenceChange, bool mayWait) {
  base::Result<void> appended;
  bool flush = false;
  bool armDelay = false;
  {
    std::lock_guard lock(pendingMu_);
    if (!logLine.empty()) {
      LogAppender::Appended line = appender_.append(logLine);
      appended = std::move(line.written);
      pendingLogEnd_ = line.end;
    }
    // Frames for the same pages run on in one segment, so that a page gets them as one block.
    const bool sameAudience = audience ? pendingAudience_ && *pendingAudience_ == *audience : !pendingAudience_;
    if (!sameAudience && !pending_.empty()) {
      pendingSegments_.push_back({block(std::move(pending_)),
                                  std::move(pendingAudience_), pendingFrames_ - pendingSegmentFrames_});
      pending_.clear();
      pendingSegmentFrames_ = pendingFrames_;
    }
    if (!sameAudience) pendingAudience_ = std::move(audience);
    if (presenceChange) pendingPresenceChange_ = presenceChange;
    pending_ += frame;
    ++pendingFrames_;
    // Whoever finds nobody handing out batches does it; a frame queued meanwhile goes out
    // with the batch after the one in hand.
    if (mayWait && delayedRunner_ && !flushing_) {
      armDelay = !delayArmed_;
      delayArmed_ = true;
    } else {
      flush = !flushing_;
      flushing_ = true;
    }
  }
  // The message still goes out to the room; the operator learns that the log is missing it.
  if (!appended) base::logLine("chat log not written: " + appended.error().message);
  if (armDelay) delayedRunner_([this] { flushDelayed(); });
  if (!flush) return;
  if (batchRunner_) {
    batchRunner_([this] { flushPending(); });
  } else {
    flushPending();
  }
}

void FanOut::flushDelayed() {
  {
    std::lock_guard lock(pendingMu_);
    delayArmed_ = false;
    // A batch started meanwhile has taken the frames that waited, or is taking them.
    if (flushing_ || (pending_.empty() && pendingSegments_.empty())) return;
    flushing_ = true;
  }
  flushPending();
}

// Hands out what is pending as one block of frames, shared by every page, until nothing is.
// While a batch goes out, the messages queued meanwhile gather into the next one, so that under
// load a page is sent many frames at a time, and each page's write carries them all. One caller
// at a time does this, which keeps one order for every page.
void FanOut::flushPending() {
  {
    std::lock_guard lock(pendingMu_);
    // A hand-out left to the batch runner may have been taken over by a reopen of the log,
    // which hands out itself rather than wait for a handler queued behind its own thread.
    if (handingOut_) return;
    handingOut_ = true;
  }
  handOutBatches();
}

bool FanOut::takeBatch(Batch& batch) {
  // After a reopen an empty batch still goes out: it moves the joins over to the new file.
  if (pending_.empty() && pendingSegments_.empty() && handedReopens_ == reopens_) return false;
  std::string frames;
  frames.swap(pending_);
  if (pendingSegments_.empty() && !pendingAudience_) {
    if (!frames.empty()) batch.frames = block(std::move(frames));
  } else {
    if (!frames.empty()) {
      pendingSegments_.push_back({block(std::move(frames)),
                                  std::move(pendingAudience_), pendingFrames_ - pendingSegmentFrames_});
    }
    batch.segments = std::make_shared<const std::vector<Segment>>(std::move(pendingSegments_));
    pendingSegments_.clear();
  }
  pendingAudience_.reset();
  pendingSegmentFrames_ = 0;
  batch.frameCount = std::exchange(pendingFrames_, 0);
  batch.log = appender_.file();
  batch.logEnd = pendingLogEnd_;
  batch.reopens = reopens_;
  batch.presenceChange = pendingPresenceChange_;
  return true;
}

void FanOut::handOutBatches() {
  std::uint64_t batchReopens = 0;
  bool handedOut = false;
  std::vector<std::size_t> toStart;
  for (;;) {
    Batch batch;
    {
      std::lock_guard lock(pendingMu_);
      if (handedOut && batchReopens != handedReopens_) {
        handedReopens_ = batchReopens;
        reopenHandedOut_.notify_all();
      }
      if (!takeBatch(batch)) {
        flushing_ = handingOut_ = false;
        break;
      }
      batchReopens = batch.reopens;
    }
    // Past the pages' bound, the pages holding the most go before the batch reaches them.
    enforceMemory();
    try {
      queueOnShards(batch, toStart);
      handedOut = true;
    } catch (...) {
      std::lock_guard lock(pendingMu_);
      flushing_ = handingOut_ = false;
      reopenHandedOut_.notify_all();
      throw;
    }
  }
  // The shards that had no writer get one each; this caller, already on the loop, is the last's.
  if (toStart.empty()) return;
  for (std::size_t i = 0; i + 1 < toStart.size(); ++i) startDrain(toStart[i]);
  drainShard(*shards_[toStart.back()]);
}

void FanOut::queueOnShards(const Batch& batch, std::vector<std::size_t>& toStart) {
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    Shard& shard = *shards_[i];
    std::lock_guard lock(shard.queueMu);
    shard.queued.push_back(batch);
    if (!shard.drainQueued) {
      shard.drainQueued = true;
      toStart.push_back(i);
    }
  }
}

void FanOut::startDrain(std::size_t shard) {
  if (batchRunner_) {
    batchRunner_([this, shard] { drainShard(*shards_[shard]); });
  } else {
    drainShard(*shards_[shard]);
  }
}

// Writes the shard's batches until none is left; batches queued meanwhile go out together in
// the next round, so a busy shard's pages get many batches a write.
void FanOut::drainShard(Shard& shard) {
  {
    std::lock_guard lock(shard.queueMu);
    // The writer running takes everything queued, this too.
    if (shard.draining) return;
    shard.draining = true;
  }
  std::vector<Batch> batches;
  for (;;) {
    {
      std::lock_guard lock(shard.queueMu);
      if (!batches.empty()) {
        if (batches.back().reopens != shard.reopensTaken) {
          shard.reopensTaken = batches.back().reopens;
          shard.drained.notify_all();
        }
        batches.clear();
      }
      if (shard.queued.empty()) {
        shard.draining = shard.drainQueued = false;
        shard.drained.notify_all();
        return;
      }
      batches.swap(shard.queued);
    }
    try {
      writeBatches(shard, batches);
    } catch (...) {
      std::lock_guard lock(shard.queueMu);
      shard.draining = shard.drainQueued = false;
      shard.drained.notify_all();
      throw;
    }
  }
}

void FanOut::writeBatches(Shard& shard, const std::vector<Batch>& batches) {
  std::uint64_t frameCount = 0;
  std::uint64_t byteCount = 0;
  shard.blocks.clear();
  bool targeted = false;
  const auto take = [&](const base::SharedFrames& frames, std::uint64_t count) {
    shard.blocks.push_back(frames);
    frameCount += count;
    byteCount += frames->size();
  };
  for (const Batch& batch : batches) {
    if (!batch.segments) {
      if (batch.frames) take(batch.frames, batch.frameCount);
      continue;
    }
    for (const Segment& segment : *batch.segments) {
      if (segment.audience) {
        targeted = true;
        // The pages of the names left out get their own list; the others, these blocks.
        if (!segment.audience->allBut) continue;
      }
      take(segment.frames, segment.frameCount);
    }
  }
  Written written;
  // Let go outside the lock: the last holder of a file reopened away from closes it.
  std::shared_ptr<const ChatLogFile> log = batches.back().log;
  {
    std::lock_guard lock(shard.mu);
    if (targeted) {
      writeTargeted(shard, batches, written);
    } else {
      writeEveryPage(shard, written);
    }
    std::swap(shard.deliveredLog, log);
    shard.deliveredLogEnd = batches.back().logEnd;
    shard.deliveredPresence.store(batches.back().presenceChange, std::memory_order_relaxed);
  }
  shard.blocks.clear();
  // Counted once per round, not per page, to keep the broadcast loop free of shared writes.
  base::Metrics& counters = base::metrics();
  if (written.reached || written.directFrames) {
    base::Metrics::add(counters.framesSent, frameCount * written.reached + written.directFrames);
    base::Metrics::add(counters.bytesSent, byteCount * written.reached + written.directBytes);
  }
  if (written.dropped) base::Metrics::add(counters.pagesDroppedFull, written.dropped);
}

// Empty batches (after a reopen) only move the history's end.
void FanOut::writeEveryPage(Shard& shard, Written& written) {
  for (std::size_t i = 0; !shard.blocks.empty() && i < shard.pages.size();) {
    // A page too far behind is closed by sendBlocks and dropped here.
    if (shard.pages[i].sink->sendBlocks(shard.blocks)) {
      ++written.reached;
      ++i;
    } else {
      ++written.dropped;
      shard.removeAt(i);
    }
  }
}

namespace {

// The blocks of the batches that the pages of `name` get, in their order, counted.
void ownBlocksOf(std::string_view name, const std::vector<Batch>& batches, std::vector<base::SharedFrames>& own,
                 std::uint64_t& frames, std::uint64_t& bytes) {
  own.clear();
  frames = bytes = 0;
  const auto take = [&](const base::SharedFrames& block, std::uint64_t count) {
    own.push_back(block);
    frames += count;
    bytes += block->size();
  };
  for (const Batch& batch : batches) {
    if (!batch.segments) {
      if (batch.frames) take(batch.frames, batch.frameCount);
      continue;
    }
    for (const Segment& segment : *batch.segments) {
      if (!segment.audience || segment.audience->includes(name)) take(segment.frames, segment.frameCount);
    }
  }
}

}  // namespace

// A round with frames for an audience: the pages of its names get the batches' frames in their
// order with those among them, one list of blocks for each name; every other page gets the
// frames for every page, as always. Pages are dropped after both loops, the highest place first,
// so the places stay true.
void FanOut::writeTargeted(Shard& shard, const std::vector<Batch>& batches, Written& written) {
  std::vector<std::string_view> names;  // a direct room has a few people: a plain list will do
  for (const Batch& batch : batches) {
    if (!batch.segments) continue;
    for (const Segment& segment : *batch.segments) {
      if (!segment.audience) continue;
      for (const std::string& name : segment.audience->names) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
    }
  }
  const bool everyPage = !shard.blocks.empty();
  std::vector<char> targeted(everyPage ? shard.pages.size() : 0, 0);
  std::vector<std::size_t> failed;
  std::vector<base::SharedFrames> own;
  for (const std::string_view name : names) {
    const auto found = shard.byName.find(std::string(name));
    if (found == shard.byName.end()) continue;
    std::uint64_t ownFrames = 0;
    std::uint64_t ownBytes = 0;
    ownBlocksOf(name, batches, own, ownFrames, ownBytes);
    for (const std::size_t i : found->second) {
      if (everyPage) targeted[i] = 1;
      // Counted whole here, not among the pages `reached` that got the shared blocks.
      if (shard.pages[i].sink->sendBlocks(own)) {
        written.directFrames += ownFrames;
        written.directBytes += ownBytes;
      } else {
        failed.push_back(i);
      }
    }
  }
  for (std::size_t i = 0; everyPage && i < shard.pages.size(); ++i) {
    if (targeted[i]) continue;
    if (shard.pages[i].sink->sendBlocks(shard.blocks)) {
      ++written.reached;
    } else {
      failed.push_back(i);
    }
  }
  std::sort(failed.begin(), failed.end(), std::greater<>());
  for (const std::size_t i : failed) {
    ++written.dropped;
    shard.removeAt(i);
  }
}

base::Result<void> FanOut::reopenLog() {
  base::Result<std::uint64_t> reopened = base::failure("");
  bool flush = false;
  std::uint64_t reopen = 0;
  {
    // The appends' lock: the switch falls between two whole lines.
    std::unique_lock lock(pendingMu_);
    reopened = appender_.reopen();
    if (reopened) {
      // Frames already pending go out with the new file's end: their lines are in the old file,
      // which a page joining after them no longer reads, and they reach such a page live.
      pendingLogEnd_ = *reopened;
      reopen = ++reopens_;
      // Whoever hands out batches hands out the switch; until it has, a join still reads the
      // old file, so this returns only once it has (or does it itself, when nobody is at it,
      // even if a hand-out waits in the batch runner: that may be queued behind this thread).
      reopenHandedOut_.wait(lock, [&] { return handedReopens_ >= reopen || !handingOut_; });
      if (handedReopens_ < reopen) {
        flushing_ = handingOut_ = true;
        flush = true;
      }
    }
  }
  if (!reopened) {
    base::logLine("chat log not reopened, still appending to the old file: " + reopened.error().message);
    return std::move(reopened).error();
  }
  if (flush) handOutBatches();
  // The switch is queued on every shard; a join reads the new file once its shard's pages have
  // been given it. A shard whose writer is only queued (maybe behind this very thread) is
  // written here.
  for (auto& shard : shards_) {
    std::unique_lock lock(shard->queueMu);
    while (shard->reopensTaken < reopen) {
      if (shard->draining) {
        shard->drained.wait(lock);
        continue;
      }
      lock.unlock();
      drainShard(*shard);
      lock.lock();
    }
  }
  base::logLine("chat log reopened");
  return {};
}

}  // namespace palaverly::chat
