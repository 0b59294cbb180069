#include "chat/hub.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/metrics.hpp"
#include "base/process_log.hpp"
#include "base/websocket_frame.hpp"
#include "base/unicode.hpp"
#include "chat/log_pages.hpp"
#include "chat/rooms.hpp"

namespace palaverly::chat {
namespace {

// Lines of the chat log that a newcomer is sent.
constexpr std::size_t kHistoryLines = 100;

std::string textFrameOf(const Message& message) {
  std::string frame;
  base::appendTextFrame(frame, encodeMessage(message));
  return frame;
}

base::SharedFrames pingFrameBlock() {
  std::string frame;
  base::appendFrame(frame, base::kOpPing, {});
  return std::make_shared<const std::string>(std::move(frame));
}

}  // namespace

Hub::Hub(ChatLogFile log)
    : pingFrame_(pingFrameBlock()),
      pendingLogEnd_(log.end()),
      logFile_(std::make_shared<ChatLogFile>(std::move(log))) {
  setBatchRunner({}, 1);
}

void Hub::setBatchRunner(BatchRunner runner, std::size_t shards) {
  batchRunner_ = std::move(runner);
  shards_.clear();
  for (std::size_t i = 0; i < std::max<std::size_t>(1, shards); ++i) {
    auto shard = std::make_unique<Shard>();
    shard->deliveredLog = logFile_;
    shard->deliveredLogEnd = pendingLogEnd_;
    shards_.push_back(std::move(shard));
  }
}

void Hub::post(const Message& message, const Handoff& handoff) {
  queueFrame(textFrameOf(message), message, true, audienceOf(message));
  if (dispatch_) dispatch_->handOff(message, handoff);
}

void Hub::broadcast(const Message& message) { queueFrame(textFrameOf(message), message, false, audienceOf(message)); }

void Hub::broadcastToOthers(const Message& message) {
  Audience audience;
  std::string sender = base::toLower(message.user);
  if (isDirectRoom(message.room)) {
    audience.names = directRoomPeople(message.room, agentKeys_);
    std::erase(audience.names, sender);
    if (audience.names.empty()) return;
  } else {
    audience.names.push_back(std::move(sender));
    audience.allBut = true;
  }
  queueFrame(textFrameOf(message), message, false, std::make_shared<const Audience>(std::move(audience)), 0, true);
}

// Under presenceMu_, so that the frames of the changes are queued in the order of the changes.
// A person's go to every page, their own too: frames for one audience in a row are one block,
// which keeps a burst of joins cheap.
void Hub::broadcastPresence(const std::optional<Message>& change) {
  if (!change) return;
  queueFrame(textFrameOf(*change), *change, false, audienceOf(*change), presence_.lastChange(), true);
  std::uint64_t everywhere = presence_.lastChange();
  for (const auto& shard : shards_) {
    everywhere = std::min(everywhere, shard->deliveredPresence.load(std::memory_order_relaxed));
  }
  presence_.forgetUpTo(everywhere);
}

void Hub::agentTurnStarted(std::string_view agent, std::string_view room) {
  std::lock_guard lock(presenceMu_);
  broadcastPresence(presence_.turnStarted(agent, room));
}

void Hub::agentTurnEnded(std::string_view agent, std::string_view room) {
  std::lock_guard lock(presenceMu_);
  broadcastPresence(presence_.turnEnded(agent, room));
}

bool Hub::mayRead(std::string_view room, std::string_view asker) const { return inRoom(room, asker, agentKeys_); }

std::shared_ptr<const Hub::Audience> Hub::audienceOf(const Message& message) const {
  if (!isDirectRoom(message.room)) return nullptr;
  // A direct room's frame is for its people, and for its sender, who may be none of them.
  Audience audience;
  auto& people = audience.names;
  people = directRoomPeople(message.room, agentKeys_);
  std::string sender = base::toLower(message.user);
  if (!std::binary_search(people.begin(), people.end(), sender)) {
    people.insert(std::upper_bound(people.begin(), people.end(), sender), std::move(sender));
  }
  return std::make_shared<const Audience>(std::move(audience));
}

// The append and the queueing happen under one lock, so the pages see messages in the order of
// the log's lines, and the log's end is known for every batch.
void Hub::queueFrame(std::string_view frame, const Message& message, bool logged,
                     std::shared_ptr<const Audience> audience, std::uint64_t presenceChange, bool mayWait) {
  std::string line = logged ? formatLogLine(message) : std::string();
  base::Result<void> appended;
  bool flush = false;
  bool armDelay = false;
  {
    std::lock_guard lock(pendingMu_);
    if (logged && !logStopped_) {
      appended = logFile_->append(line);
      pendingLogEnd_ = logFile_->end();
      if (!appended) {
        base::Metrics::add(base::metrics().logWriteFailures);
        appendFailure_ = appended.error().message;
      } else {
        base::Metrics::add(base::metrics().messagesLogged);
        if (!appendFailure_.empty()) appendFailure_.clear();
      }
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

void Hub::flushDelayed() {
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
// While a batch goes out, the messages broadcast meanwhile gather into the next one, so that
// under load a page is sent many frames at a time, and each page's write carries them all. One
// caller at a time does this, which keeps one order for every page.
void Hub::flushPending() {
  {
    std::lock_guard lock(pendingMu_);
    // A hand-out left to the batch runner may have been taken over by a reopen of the log,
    // which hands out itself rather than wait for a handler queued behind its own thread.
    if (handingOut_) return;
    handingOut_ = true;
  }
  handOutBatches();
}

void Hub::handOutBatches() {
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
      // After a reopen an empty batch still goes out: it moves the joins over to the new file.
      if (pending_.empty() && pendingSegments_.empty() && handedReopens_ == reopens_) {
        flushing_ = handingOut_ = false;
        break;
      }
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
      batch.log = logFile_;
      batch.logEnd = pendingLogEnd_;
      batch.reopens = batchReopens = reopens_;
      batch.presenceChange = pendingPresenceChange_;
    }
    // Past the pages' bound, the pages holding the most go before the batch reaches them.
    if (pagesMemory_) pagesMemory_->enforce();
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
  // The groups that had no writer get one each; this caller, already on the loop, is the last's.
  if (toStart.empty()) return;
  for (std::size_t i = 0; i + 1 < toStart.size(); ++i) startDrain(toStart[i]);
  drainShard(*shards_[toStart.back()]);
}

void Hub::queueOnShards(const Batch& batch, std::vector<std::size_t>& toStart) {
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

void Hub::startDrain(std::size_t shard) {
  if (batchRunner_) {
    batchRunner_([this, shard] { drainShard(*shards_[shard]); });
  } else {
    drainShard(*shards_[shard]);
  }
}

// Writes the group's batches until none is left; batches queued meanwhile go out together in
// the next round, so a busy group's pages get many batches a write.
void Hub::drainShard(Shard& shard) {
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

void Hub::writeBatches(Shard& shard, std::vector<Batch>& batches) {
  std::uint64_t frameCount = 0;
  std::uint64_t byteCount = 0;
  shard.blocks.clear();
  bool targeted = false;
  for (const Batch& batch : batches) {
    if (batch.segments) {
      for (const Segment& segment : *batch.segments) {
        if (segment.audience) {
          targeted = true;
          // The pages of the names left out get their own list; the others, these blocks.
          if (!segment.audience->allBut) continue;
        }
        shard.blocks.push_back(segment.frames);
        frameCount += segment.frameCount;
        byteCount += segment.frames->size();
      }
      continue;
    }
    if (!batch.frames) continue;
    shard.blocks.push_back(batch.frames);
    frameCount += batch.frameCount;
    byteCount += batch.frames->size();
  }
  std::uint64_t reached = 0;
  std::uint64_t dropped = 0;
  std::uint64_t directFrames = 0;  // the frames of pages given a list of their own, per page reached
  std::uint64_t directBytes = 0;
  std::shared_ptr<const ChatLogFile> log = batches.back().log;
  if (targeted) {
    std::lock_guard lock(shard.mu);
    writeTargeted(shard, batches, reached, dropped, directFrames, directBytes);
    std::swap(shard.deliveredLog, log);
    shard.deliveredLogEnd = batches.back().logEnd;
    shard.deliveredPresence.store(batches.back().presenceChange, std::memory_order_relaxed);
  } else {
    std::lock_guard lock(shard.mu);
    // Empty batches (after a reopen) only move the history's end.
    for (std::size_t i = 0; !shard.blocks.empty() && i < shard.clients.size();) {
      // A page too far behind is closed by sendBlocks and dropped here.
      if (shard.clients[i].page->sendBlocks(shard.blocks)) {
        ++reached;
        ++i;
      } else {
        ++dropped;
        shard.removeAt(i);
      }
    }
    // Dropped outside the lock: the last holder of a file reopened away from closes it.
    std::swap(shard.deliveredLog, log);
    shard.deliveredLogEnd = batches.back().logEnd;
    shard.deliveredPresence.store(batches.back().presenceChange, std::memory_order_relaxed);
  }
  shard.blocks.clear();
  // Counted once per round, not per page, to keep the broadcast loop free of shared writes.
  base::Metrics& counters = base::metrics();
  if (reached || directFrames) {
    base::Metrics::add(counters.framesSent, frameCount * reached + directFrames);
    base::Metrics::add(counters.bytesSent, byteCount * reached + directBytes);
  }
  if (dropped) base::Metrics::add(counters.pagesDroppedFull, dropped);
}

Hub::Membership Hub::join(std::shared_ptr<base::FrameSink> page, std::string user) {
  base::FrameSink& joined = *page;
  const std::size_t index = nextShard_.fetch_add(1, std::memory_order_relaxed) % shards_.size();
  Shard& shard = *shards_[index];
  std::shared_ptr<const ChatLogFile> historyLog;
  std::uint64_t historyEnd;
  std::uint64_t presenceSeen;
  std::string presenceFrames;
  Presence::Person* person;
  {
    // Under the lock every change is queued under: the changes after the last one written to
    // the group reach the page live, and its list is the room as it stood before them. So is
    // the arrival of its own person, when it is one: it follows the list.
    std::lock_guard presenceLock(presenceMu_);
    {
      std::lock_guard lock(shard.mu);
      if (closingAll_) {
        joined.startWriting({});
        joined.goAway();
        return Membership(*this, &joined, index, nullptr);
      }
      // The group's own end: batches queued for it and not yet written reach the page live.
      historyLog = shard.deliveredLog;
      historyEnd = shard.deliveredLogEnd;
      presenceSeen = shard.deliveredPresence.load(std::memory_order_relaxed);
      shard.add(Client{std::move(page), base::toLower(user)});
    }
    Presence::Joined joinedAs = presence_.pageJoined(user);
    person = joinedAs.person;
    // The list first: the broadcast may write its group at once and let the change be forgotten.
    presence_.appendJoinFrames(presenceFrames, presenceSeen, [&](std::string_view room) { return mayRead(room, user); });
    broadcastPresence(joinedAs.online);
  }
  Membership membership(*this, &joined, index, person);
  sendHistory(joined, *historyLog, historyEnd, user, std::move(presenceFrames));
  return membership;
}

// A round with a direct room's frames: the pages of its people get the batches' frames in their
// order with those among them, one list of blocks for each name; every other page gets the
// frames for every page, as always. Pages are dropped after both loops, the highest place first,
// so the places stay true.
void Hub::writeTargeted(Shard& shard, const std::vector<Batch>& batches, std::uint64_t& reached,
                        std::uint64_t& dropped, std::uint64_t& directFrames, std::uint64_t& directBytes) {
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
  std::vector<char> targeted(everyPage ? shard.clients.size() : 0, 0);
  std::vector<std::size_t> failed;
  std::vector<base::SharedFrames> own;
  for (const std::string_view name : names) {
    const auto found = shard.byName.find(std::string(name));
    if (found == shard.byName.end()) continue;
    own.clear();
    std::uint64_t ownFrames = 0;
    std::uint64_t ownBytes = 0;
    for (const Batch& batch : batches) {
      if (!batch.segments) {
        if (batch.frames) {
          own.push_back(batch.frames);
          ownFrames += batch.frameCount;
          ownBytes += batch.frames->size();
        }
        continue;
      }
      for (const Segment& segment : *batch.segments) {
        if (!segment.audience || segment.audience->includes(name)) {
          own.push_back(segment.frames);
          ownFrames += segment.frameCount;
          ownBytes += segment.frames->size();
        }
      }
    }
    for (const std::size_t i : found->second) {
      if (everyPage) targeted[i] = 1;
      // Counted whole here, not among the pages `reached` that got the shared blocks.
      if (shard.clients[i].page->sendBlocks(own)) {
        directFrames += ownFrames;
        directBytes += ownBytes;
      } else {
        failed.push_back(i);
      }
    }
  }
  if (everyPage) {
    for (std::size_t i = 0; i < shard.clients.size(); ++i) {
      if (targeted[i]) continue;
      if (shard.clients[i].page->sendBlocks(shard.blocks)) {
        ++reached;
      } else {
        failed.push_back(i);
      }
    }
  }
  std::sort(failed.begin(), failed.end(), std::greater<>());
  for (const std::size_t i : failed) {
    ++dropped;
    shard.removeAt(i);
  }
}

void Hub::Shard::add(Client client) {
  auto& slots = byName[client.name];
  client.nameSlot = slots.size();
  slots.push_back(clients.size());
  clients.push_back(std::move(client));
}

Hub::Client Hub::Shard::removeAt(std::size_t index) {
  Client removed = std::move(clients[index]);
  // Its slot in its name's list goes to that list's last page.
  const auto named = byName.find(removed.name);
  auto& slots = named->second;
  const std::size_t moved = slots.back();
  slots[removed.nameSlot] = moved;
  if (moved != index) clients[moved].nameSlot = removed.nameSlot;
  slots.pop_back();
  if (slots.empty()) byName.erase(named);
  // Its place in the group goes to the group's last page.
  const std::size_t last = clients.size() - 1;
  if (index != last) {
    clients[index] = std::move(clients[last]);
    byName[clients[index].name][clients[index].nameSlot] = index;
  }
  clients.pop_back();
  return removed;
}

void Hub::pingPages() {
  for (auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    auto& clients = shard->clients;
    for (std::size_t i = 0; i < clients.size();) {
      if (clients[i].page->ping(pingFrame_)) {
        ++i;
      } else {
        base::Metrics::add(base::metrics().pingsUnanswered);
        shard->removeAt(i);
      }
    }
  }
}

std::vector<std::shared_ptr<base::FrameSink>> Hub::closeAllPages() {
  std::vector<std::shared_ptr<base::FrameSink>> pages;
  // Set first: a page that joins a group after its turn below is closed by its join.
  closingAll_ = true;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    for (auto& client : shard->clients) {
      client.page->goAway();
      pages.push_back(std::move(client.page));
    }
    shard->clients.clear();
    shard->byName.clear();
  }
  return pages;
}

base::Result<void> Hub::health() {
  if (closingAll_) return base::failure(base::ErrorKind::unavailable, "server is stopping");
  std::lock_guard lock(pendingMu_);
  if (!appendFailure_.empty()) {
    return base::failure(base::ErrorKind::unavailable, "chat log not written: " + appendFailure_);
  }
  return {};
}

void Hub::stopLogging() {
  std::lock_guard lock(pendingMu_);
  logStopped_ = true;
}

void Hub::leave(const base::FrameSink* page, std::size_t shard, Presence::Person* person) {
  std::shared_ptr<base::FrameSink> last;  // a page's last owner may be the hub: let go unlocked
  {
    Shard& group = *shards_[shard];
    std::lock_guard lock(group.mu);
    auto& clients = group.clients;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].page.get() != page) continue;
      last = std::move(group.removeAt(i).page);
      break;
    }
  }
  // Also for a page the hub dropped already: the person is online while any page's session is.
  if (!person) return;
  std::lock_guard lock(presenceMu_);
  broadcastPresence(presence_.pageLeft(person));
}

void Hub::sendHistory(base::FrameSink& page, const ChatLogFile& log, std::uint64_t logEnd,
                      std::string_view user, std::string presenceFrames) const {
  // The whole history is one block of frames, so that it leaves in one write. It counts toward
  // the page's bound as the oldest block, which may be larger than the bound (100 lines of up to
  // 64 KiB); the pages' account bounds what many pages hold of it.
  std::string frames;
  for (const auto& message : messagesBefore(log, logEnd, kHistoryLines).messages) {
    if (isDirectRoom(message.room) && !mayRead(message.room, user)) continue;
    base::appendTextFrame(frames, encodeMessage(message));
  }
  std::vector<base::SharedFrames> first;
  if (!frames.empty()) first.push_back(block(std::move(frames)));
  if (!presenceFrames.empty()) first.push_back(block(std::move(presenceFrames)));
  page.startWriting(std::move(first));
  if (pagesMemory_) pagesMemory_->enforce();
}

base::SharedFrames Hub::block(std::string frames) const {
  if (pagesMemory_) return pagesMemory_->frames(std::move(frames));
  return std::make_shared<const std::string>(std::move(frames));
}

base::Result<void> Hub::reopenLog() {
  base::Result<ChatLogFile> reopened = base::failure("");
  bool flush = false;
  std::uint64_t reopen = 0;
  {
    // The appends' lock: the switch falls between two whole lines.
    std::unique_lock lock(pendingMu_);
    reopened = ChatLogFile::open(logFile_->path());
    if (reopened) {
      // Frames already pending go out with the new file's end: their lines are in the old file,
      // which a page joining after them no longer reads, and they reach such a page live.
      pendingLogEnd_ = reopened->end();
      logFile_ = std::make_shared<ChatLogFile>(std::move(*reopened));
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
  // The switch is queued on every group; a join reads the new file once its group's pages have
  // been given it. A group whose writer is only queued (maybe behind this very thread) is written
  // here.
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

std::shared_ptr<const ChatLogFile> Hub::log() {
  std::lock_guard lock(pendingMu_);
  return logFile_;
}

std::size_t Hub::sessionCount() {
  std::size_t count = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    count += shard->clients.size();
  }
  return count;
}

Hub::Membership::Membership(Membership&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)), page_(other.page_), shard_(other.shard_), person_(other.person_) {}

Hub::Membership& Hub::Membership::operator=(Membership&& other) noexcept {
  if (this != &other) {
    leave();
    hub_ = std::exchange(other.hub_, nullptr);
    page_ = other.page_;
    shard_ = other.shard_;
    person_ = other.person_;
  }
  return *this;
}

Hub::Membership::~Membership() { leave(); }

void Hub::Membership::leave() {
  if (!hub_) return;
  Hub* hub = std::exchange(hub_, nullptr);
  hub->leave(page_, shard_, person_);
  hub->memberLeft();
}

void Hub::memberLeft() {
  if (members_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::function<void()> done;
  {
    std::lock_guard lock(everyPageLeftMu_);
    done = std::move(everyPageLeft_);
    everyPageLeft_ = nullptr;
  }
  if (done) done();
}

void Hub::whenEveryPageHasLeft(std::function<void()> done) {
  {
    std::lock_guard lock(everyPageLeftMu_);
    // A count that reaches 0 after this look finds `done` stored, under the same lock.
    if (members_.load(std::memory_order_acquire) != 0) {
      everyPageLeft_ = std::move(done);
      return;
    }
  }
  done();
}

base::Result<std::unique_ptr<Hub>> openHub(const std::string& logPath) {
  auto log = ChatLogFile::open(logPath);
  if (!log) return std::move(log).error();
  return std::make_unique<Hub>(std::move(*log));
}

}  // namespace palaverly::chat
