#include "net/websocket_connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>

#include "net/beast_websocket.hpp"
#include "net/websocket_frames.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Bytes taken from the socket per read; what a page sends is small.
constexpr std::size_t kReadChunk = 64 * 1024;
// Messages a session may read in a row, without waiting for the socket, before it yields.
constexpr unsigned kMessagesPerTurn = 16;
// Frames gathered into one write (Linux takes up to 1024 parts).
constexpr std::size_t kGatherLimit = 512;
// What a closing connection reads and drops, so that bytes the page sent last do not turn
// the close into a reset that could destroy the close frame in flight.
constexpr std::size_t kDrainOnClose = 256 * 1024;

// The reading thread's buffer: a page that sits idle holds none of its own.
std::array<char, kReadChunk>& readScratch() {
  thread_local std::array<char, kReadChunk> scratch;
  return scratch;
}

SharedFrames share(std::string frames) { return std::make_shared<const std::string>(std::move(frames)); }

class SocketWebSocketConnection final : public WebSocketConnection,
                                        public std::enable_shared_from_this<SocketWebSocketConnection> {
 public:
  SocketWebSocketConnection(tcp::socket socket, std::string early)
      : socket_(std::move(socket)), fd_(socket_.native_handle()), inbound_(kInboundMessageLimit) {
    boost::system::error_code ignored;
    // Frames must not wait for the peer's acknowledgement of the ones before.
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    inbound_.append(early);
  }

  // Runs on the connection's strand, as the session that owns it does.
  asio::awaitable<std::optional<std::string>> read() override {
    for (;;) {
      InboundFrames::Step step = inbound_.next();
      switch (step.kind) {
        case InboundFrames::Step::Kind::message:
          // A page whose bytes are always there would never give its thread back: every so
          // many messages read without waiting, the session goes to the back of the queue, so
          // that the other pages' reads and writes get their turn.
          if (++readWithoutWaiting_ >= kMessagesPerTurn) {
            readWithoutWaiting_ = 0;
            co_await asio::post(socket_.get_executor(), asio::use_awaitable);
          }
          co_return std::move(step.bytes);
        case InboundFrames::Step::Kind::reply:
          queueReply(share(std::move(step.bytes)));
          continue;
        case InboundFrames::Step::Kind::close:
          if (!step.bytes.empty()) queueClosing(share(std::move(step.bytes)));
          co_return std::nullopt;
        case InboundFrames::Step::Kind::needMore:
          break;
      }
      // Bytes already in the socket are taken before waiting for more.
      const Received received = receive();
      if (received == Received::end) co_return std::nullopt;
      if (received == Received::bytes) continue;
      readWithoutWaiting_ = 0;
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }

  bool send(SharedFrames frames) override {
    std::lock_guard lock(mutex_);
    if (closed_ || closing_) return false;
    return queueCountedLocked(std::move(frames));
  }

  void startWriting(std::vector<SharedFrames> first) override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (!closing_) {
      queue_.insert(queue_.begin(), first.size(), Entry{});
      for (std::size_t i = 0; i < first.size(); ++i) queue_[i].frames = std::move(first[i]);
    }
    started_ = true;
    startWriterLocked();
  }

  void close() override {
    std::lock_guard lock(mutex_);
    // A close frame being answered goes out first; the writer then closes the socket.
    if (closing_ && !closed_) {
      closeRequested_ = true;
      if (!writing_) closeLocked();
      return;
    }
    closeLocked();
  }

 private:
  struct Entry {
    SharedFrames frames;
    bool counted = false;  // counts toward the queue bound (history and the close frame do not)
    bool reply = false;    // answers a control frame of the page's, so it goes before a close
  };

  enum class Received { bytes, wait, end };
  enum class WriteOutcome { progress, full, failed };

  // ---- reading (on the strand) ----

  Received receive() {
    auto& scratch = readScratch();
    boost::system::error_code ec;
    const std::size_t got = socket_.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Received::wait;
    if (ec || got == 0) return Received::end;
    inbound_.append(std::string_view(scratch.data(), got));
    return Received::bytes;
  }

  // ---- queueing (any thread) ----

  bool queueCountedLocked(SharedFrames frames, bool reply = false) {
    if (queuedBytes_ == 0) oldestBytes_ = frames->size();
    queuedBytes_ += frames->size();
    queue_.push_back({std::move(frames), true, reply});
    // The oldest unsent message is left out of the bound: one message larger than the bound
    // still reaches a page that keeps up, with whatever is sent meanwhile queued behind it.
    if (queuedBytes_ - oldestBytes_ > kOutboundQueueLimit) {
      // A page that stopped reading: let it go rather than hold the room's memory.
      closeLocked();
      return false;
    }
    startWriterLocked();
    return true;
  }

  // A pong counts toward the bound, so that a page that pings and never reads is let go too.
  void queueReply(SharedFrames frame) {
    std::lock_guard lock(mutex_);
    if (closed_ || closing_) return;
    queueCountedLocked(std::move(frame), true);
  }

  // The last frame this connection sends. Messages queued and not yet taken by the writer are
  // dropped: once the page has closed, or broken the protocol, nothing more is meant for it.
  // Answers to its pings still go first, as they were read before the close.
  void queueClosing(SharedFrames frame) {
    std::lock_guard lock(mutex_);
    if (closed_ || closing_) return;
    closing_ = true;
    std::erase_if(queue_, [](const Entry& entry) { return !entry.reply; });
    queuedBytes_ = 0;
    oldestBytes_ = 0;
    queue_.push_back({std::move(frame), false, true});
    started_ = true;
    startWriterLocked();
  }

  void startWriterLocked() {
    if (!started_ || writing_ || closed_ || queue_.empty()) return;
    writing_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->writeQueued(); });
  }

  void closeLocked() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    oldestBytes_ = 0;
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
  }

  // ---- writing (on the strand) ----

  // On the strand, so that no read, wait or write is using the socket meanwhile.
  void closeSocket() {
    boost::system::error_code ignored;
    if (!socket_.is_open()) return;
    auto& scratch = readScratch();
    for (std::size_t drained = 0; drained < kDrainOnClose;) {
      const std::size_t got = socket_.read_some(asio::buffer(scratch), ignored);
      if (ignored || got == 0) break;
      drained += got;
    }
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // The one writer of this connection: writes whatever is queued, as many frames to a write as
  // there are, until the queue is empty or the socket is full.
  void writeQueued() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) {
          writing_ = false;
          releaseOutgoing();
          return;
        }
        takeQueuedLocked();
        if (outgoing_.empty()) {
          writing_ = false;
          releaseOutgoing();
          // The close frame is out: the connection ends once its session lets go.
          if (closing_ && closeRequested_) closeLocked();
          return;
        }
      }
      const WriteOutcome outcome = writeSome();
      if (outcome == WriteOutcome::progress) continue;
      std::lock_guard lock(mutex_);
      if (outcome == WriteOutcome::failed || closing_) {
        // A failed socket is seen by the read side too, which ends the session; a page that
        // does not read is not waited for to take its close frame.
        writing_ = false;
        releaseOutgoing();
        closeLocked();
        return;
      }
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) {
          self->writeQueued();
          return;
        }
        std::lock_guard lock(self->mutex_);
        self->writing_ = false;
        self->releaseOutgoing();
        self->closeLocked();
      });
      return;
    }
  }

  // Moves what waits in the queue behind what the writer holds, dropping what went out.
  void takeQueuedLocked() {
    if (sentEntries_ > 0) {
      outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(sentEntries_));
      sentEntries_ = 0;
    }
    if (outgoing_.empty()) {
      outgoing_.swap(queue_);
    } else {
      for (auto& entry : queue_) outgoing_.push_back(std::move(entry));
      queue_.clear();
    }
  }

  // One gathered write of the frames taken, without waiting.
  WriteOutcome writeSome() {
    std::array<iovec, kGatherLimit> parts;
    std::size_t count = 0;
    std::size_t offset = sentBytes_;
    for (std::size_t i = sentEntries_; i < outgoing_.size() && count < parts.size(); ++i) {
      const std::string& bytes = *outgoing_[i].frames;
      parts[count].iov_base = const_cast<char*>(bytes.data() + offset);
      parts[count].iov_len = bytes.size() - offset;
      ++count;
      offset = 0;
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    ssize_t written;
    do {
      written = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    if (written < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? WriteOutcome::full : WriteOutcome::failed;
    advance(static_cast<std::size_t>(written));
    return WriteOutcome::progress;
  }

  // Moves past `written` bytes of the outgoing frames and frees the bound for those done.
  void advance(std::size_t written) {
    std::size_t doneCounted = 0;
    while (written > 0 && sentEntries_ < outgoing_.size()) {
      Entry& entry = outgoing_[sentEntries_];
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
    if (sentEntries_ == outgoing_.size()) {
      outgoing_.clear();
      sentEntries_ = 0;
    }
    std::lock_guard lock(mutex_);
    if (closed_ || closing_ || doneCounted == 0) return;
    queuedBytes_ -= doneCounted;
    oldestBytes_ = oldestCountedLocked();
  }

  // The size of the oldest counted entry not yet out, 0 for none; on the strand, under the lock.
  std::size_t oldestCountedLocked() const {
    for (std::size_t i = sentEntries_; i < outgoing_.size(); ++i) {
      if (outgoing_[i].counted) return outgoing_[i].frames->size();
    }
    for (const Entry& entry : queue_) {
      if (entry.counted) return entry.frames->size();
    }
    return 0;
  }

  // An idle page keeps no list of frames; under the lock.
  void releaseOutgoing() {
    if (closed_ || sentEntries_ == outgoing_.size()) {
      std::vector<Entry>().swap(outgoing_);
      sentEntries_ = 0;
      sentBytes_ = 0;
    }
    if (queue_.empty()) std::vector<Entry>().swap(queue_);
  }

  tcp::socket socket_;
  const int fd_;
  InboundFrames inbound_;
  unsigned readWithoutWaiting_ = 0;  // on the strand

  std::mutex mutex_;
  std::vector<Entry> queue_;  // waiting for the writer
  // Taken by the writer, on the strand: the first sentEntries_ are out, and sentBytes_ of the
  // next one.
  std::vector<Entry> outgoing_;
  std::size_t sentEntries_ = 0;
  std::size_t sentBytes_ = 0;
  std::size_t queuedBytes_ = 0;  // counted entries not yet out, in the queue and the writer's hands
  std::size_t oldestBytes_ = 0;  // the oldest of them, which the bound leaves out
  bool started_ = false;
  bool writing_ = false;
  bool closing_ = false;         // a close frame is the last thing queued
  bool closeRequested_ = false;  // the session has let go, and waits only for the close frame
  bool closed_ = false;
};

}  // namespace

void appendTextFrame(std::string& out, std::string_view payload) { appendFrame(out, kOpText, payload); }

SharedFrames makeTextFrame(std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  appendTextFrame(frame, payload);
  return share(std::move(frame));
}

std::shared_ptr<WebSocketConnection> makeWebSocketConnection(tcp::socket socket, std::string early) {
  return std::make_shared<SocketWebSocketConnection>(std::move(socket), std::move(early));
}

}  // namespace palaverly::net
