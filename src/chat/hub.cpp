#include "chat/hub.hpp"

#include <utility>
#include <vector>

#include "base/metrics.hpp"
#include "base/process_log.hpp"
#include "base/websocket_frame.hpp"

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
    : deliveredLogEnd_(log.end()),
      pingFrame_(pingFrameBlock()),
      pendingLogEnd_(log.end()),
      logFile_(std::make_shared<ChatLogFile>(std::move(log))) {
  deliveredLog_ = logFile_;
}

void Hub::post(const Message& message, const Handoff& handoff) {
  queueFrame(textFrameOf(message), &message);
  if (dispatch_) dispatch_->handOff(message, handoff);
}

void Hub::broadcast(const Message& message) { queueFrame(textFrameOf(message), nullptr); }

// The append and the queueing happen under one lock, so the pages see messages in the order of
// the log's lines, and the log's end is known for every batch.
void Hub::queueFrame(std::string_view frame, const Message* logged) {
  std::string line = logged ? formatLogLine(*logged) : std::string();
  base::Result<void> appended;
  bool flush = false;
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
    pending_ += frame;
    ++pendingFrames_;
    // Whoever finds nobody handing out batches does it; a frame queued meanwhile goes out
    // with the batch after the one in hand.
    flush = !flushing_;
    flushing_ = true;
  }
  // The message still goes out to the room; the operator learns that the log is missing it.
  if (!appended) base::logLine("chat log not written: " + appended.error().message);
  if (!flush) return;
  if (batchRunner_) {
    batchRunner_([this] { flushPending(); });
  } else {
    flushPending();
  }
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
  for (;;) {
    std::string batch;
    std::uint64_t batchFrames;
    std::shared_ptr<const ChatLogFile> log;
    std::uint64_t logEnd;
    {
      std::lock_guard lock(pendingMu_);
      if (handedOut && batchReopens != handedReopens_) {
        handedReopens_ = batchReopens;
        reopenHandedOut_.notify_all();
      }
      // After a reopen an empty batch still goes out: it moves the joins over to the new file.
      if (pending_.empty() && handedReopens_ == reopens_) {
        flushing_ = handingOut_ = false;
        return;
      }
      batch.swap(pending_);
      batchFrames = std::exchange(pendingFrames_, 0);
      log = logFile_;
      logEnd = pendingLogEnd_;
      batchReopens = reopens_;
    }
    try {
      sendToAll(std::make_shared<const std::string>(std::move(batch)), batchFrames, std::move(log), logEnd);
      handedOut = true;
    } catch (...) {
      std::lock_guard lock(pendingMu_);
      flushing_ = handingOut_ = false;
      reopenHandedOut_.notify_all();
      throw;
    }
  }
}

void Hub::sendToAll(const base::SharedFrames& frames, std::uint64_t frameCount,
                    std::shared_ptr<const ChatLogFile> log, std::uint64_t logEnd) {
  std::lock_guard lock(mu_);
  std::uint64_t reached = 0;
  std::uint64_t dropped = 0;
  // An empty batch (after a reopen) only moves the history's end.
  for (auto it = clients_.begin(); !frames->empty() && it != clients_.end();) {
    // send only queues; a page too far behind is closed by it and dropped here.
    if (it->second.page->send(frames)) {
      ++reached;
      ++it;
    } else {
      ++dropped;
      it = clients_.erase(it);
    }
  }
  // Counted once per batch, not per page, to keep the broadcast loop free of shared writes.
  base::Metrics& counters = base::metrics();
  if (reached) {
    base::Metrics::add(counters.framesSent, frameCount * reached);
    base::Metrics::add(counters.bytesSent, frames->size() * reached);
  }
  if (dropped) base::Metrics::add(counters.pagesDroppedFull, dropped);
  // Dropped outside the lock: the last holder of a file reopened away from closes it.
  std::swap(deliveredLog_, log);
  deliveredLogEnd_ = logEnd;
}

Hub::Membership Hub::join(std::shared_ptr<base::FrameSink> page, std::string user) {
  base::FrameSink& joined = *page;
  std::shared_ptr<const ChatLogFile> historyLog;
  std::uint64_t historyEnd;
  {
    std::lock_guard lock(mu_);
    if (closingAll_) {
      joined.startWriting({});
      joined.goAway();
      return Membership(*this, &joined);
    }
    historyLog = deliveredLog_;
    historyEnd = deliveredLogEnd_;
    clients_.insert_or_assign(&joined, Client{std::move(page), std::move(user)});
  }
  Membership membership(*this, &joined);
  sendHistory(joined, *historyLog, historyEnd);
  return membership;
}

void Hub::pingPages() {
  std::lock_guard lock(mu_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->second.page->ping(pingFrame_)) {
      ++it;
    } else {
      base::Metrics::add(base::metrics().pingsUnanswered);
      it = clients_.erase(it);
    }
  }
}

std::vector<std::shared_ptr<base::FrameSink>> Hub::closeAllPages() {
  std::vector<std::shared_ptr<base::FrameSink>> pages;
  std::lock_guard lock(mu_);
  closingAll_ = true;
  pages.reserve(clients_.size());
  for (auto& [key, client] : clients_) {
    client.page->goAway();
    pages.push_back(std::move(client.page));
  }
  clients_.clear();
  return pages;
}

base::Result<void> Hub::health() {
  {
    std::lock_guard lock(mu_);
    if (closingAll_) return base::failure("server is stopping");
  }
  std::lock_guard lock(pendingMu_);
  if (!appendFailure_.empty()) return base::failure("chat log not written: " + appendFailure_);
  return {};
}

void Hub::stopLogging() {
  std::lock_guard lock(pendingMu_);
  logStopped_ = true;
}

void Hub::leave(const base::FrameSink* page) {
  std::lock_guard lock(mu_);
  clients_.erase(page);
}

void Hub::sendHistory(base::FrameSink& page, const ChatLogFile& log, std::uint64_t logEnd) const {
  // The whole history is one block of frames, so that it leaves in one write.
  std::string frames;
  for (const auto& line : log.historyLines(kHistoryLines, kLongestLogLine, kHistoryBlockBytes, logEnd)) {
    if (!line) continue;
    if (auto message = parseLogLine(*line)) base::appendTextFrame(frames, encodeMessage(*message));
  }
  std::vector<base::SharedFrames> first;
  if (!frames.empty()) first.push_back(std::make_shared<const std::string>(std::move(frames)));
  page.startWriting(std::move(first));
}

base::Result<void> Hub::reopenLog() {
  base::Result<ChatLogFile> reopened = base::failure("");
  bool flush = false;
  {
    // The appends' lock: the switch falls between two whole lines.
    std::unique_lock lock(pendingMu_);
    reopened = ChatLogFile::open(logFile_->path());
    if (reopened) {
      // Frames already pending go out with the new file's end: their lines are in the old file,
      // which a page joining after them no longer reads, and they reach such a page live.
      pendingLogEnd_ = reopened->end();
      logFile_ = std::make_shared<ChatLogFile>(std::move(*reopened));
      const std::uint64_t reopen = ++reopens_;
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
  base::logLine("chat log reopened");
  return {};
}

std::shared_ptr<const ChatLogFile> Hub::log() {
  std::lock_guard lock(pendingMu_);
  return logFile_;
}

std::size_t Hub::sessionCount() {
  std::lock_guard lock(mu_);
  return clients_.size();
}

Hub::Membership::Membership(Membership&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)), page_(other.page_) {}

Hub::Membership& Hub::Membership::operator=(Membership&& other) noexcept {
  if (this != &other) {
    leave();
    hub_ = std::exchange(other.hub_, nullptr);
    page_ = other.page_;
  }
  return *this;
}

Hub::Membership::~Membership() { leave(); }

void Hub::Membership::leave() {
  if (hub_) std::exchange(hub_, nullptr)->leave(page_);
}

base::Result<std::unique_ptr<Hub>> openHub(const std::string& logPath) {
  auto log = ChatLogFile::open(logPath);
  if (!log) return std::move(log).error();
  return std::make_unique<Hub>(std::move(*log));
}

}  // namespace palaverly::chat
