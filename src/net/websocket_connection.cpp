#include "net/websocket_connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <span>

#include "base/metrics.hpp"
#include "base/outbound_queue.hpp"
#include "base/pages_memory.hpp"
#include "base/process_log.hpp"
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

// Allocates an operation at its own size. Asio's default takes a block its thread recycled, of
// whatever size an earlier operation left (the handshake leaves blocks of up to 1 KiB), and the
// pending wait of an idle page would hold that block for as long as the page stays.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

SharedFrames share(std::string frames) { return std::make_shared<const std::string>(std::move(frames)); }

class SocketWebSocketConnection final : public WebSocketConnection,
                                        public std::enable_shared_from_this<SocketWebSocketConnection> {
 public:
  SocketWebSocketConnection(tcp::socket socket, std::string early, RequestMemory* requestMemory,
                            base::PagesMemory* pagesMemory)
      : socket_(std::move(socket)), fd_(socket_.native_handle()), inbound_(kInboundMessageLimit),
        requestMemory_(requestMemory), pagesMemory_(pagesMemory) {
    boost::system::error_code ignored;
    // Frames must not wait for the peer's acknowledgement of the ones before.
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    inbound_.append(early);
  }

  void startReading(std::unique_ptr<Session> session) override {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), session = std::move(session)]() mutable {
      self->session_ = std::move(session);
      self->readAvailable();
    });
  }

  // Called by the hub's writer of this page's group. A page with nothing waiting is written at
  // once from the calling thread, so that the usual case of a page keeping up costs one
  // `sendmsg` and no hand-off to the connection's strand; only what the socket does not take is
  // queued for the connection's own writer. The lock is held across the write: it keeps the
  // socket from being closed meanwhile, and the writer from starting.
  bool sendBlocks(std::span<const SharedFrames> blocks) override {
    std::lock_guard lock(mutex_);
    if (state() != State::open && state() != State::joining) return false;
    std::size_t from = 0;
    std::size_t offset = 0;
    if (state() == State::open && !writerRunning_ && queue_.empty() && blocks.size() <= kGatherLimit) {
      std::array<iovec, kGatherLimit> parts;
      std::size_t total = 0;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        parts[i].iov_base = const_cast<char*>(blocks[i]->data());
        parts[i].iov_len = blocks[i]->size();
        total += blocks[i]->size();
      }
      const std::optional<std::size_t> written = writeNow(std::span(parts.data(), blocks.size()));
      if (!written) {
        // The read side sees the failure too and ends the session.
        closeLocked();
        return true;
      }
      std::size_t done = *written;
      if (done == total) return true;
      while (done >= blocks[from]->size()) done -= blocks[from++]->size();
      offset = done;
    }
    for (std::size_t i = from; i < blocks.size(); ++i) {
      if (!queue_.push(blocks[i])) {
        closeLocked();
        return false;
      }
      // The block the socket took part of goes to the writer as begun.
      if (i == from && offset > 0) {
        queue_.takeWaiting();
        queue_.markWritten(offset);
        runWriterLocked();
      }
    }
    noteHoldingLocked();
    startWriterLocked();
    return true;
  }

  // The history, and whatever the hub queued behind it while the page joined, leaves from the
  // joining thread in one write, as a batch does from a group's writer: a post to the strand
  // would wait for a thread to wake up and take it, and that wait was the join's tail.
  void startWriting(std::vector<SharedFrames> first) override {
    std::lock_guard lock(mutex_);
    if (state() == State::closed) return;
    if (state() == State::joining) {
      if (!queue_.putFirst(std::move(first), true)) {
        closeLocked();
        return;
      }
      setState(State::open);
      if (!writerRunning_) writeWaitingNowLocked();
    }
    noteHoldingLocked();
    startWriterLocked();
  }

  bool ping(const SharedFrames& ping) override {
    std::lock_guard lock(mutex_);
    if (!takesFrames()) return false;
    // Any bytes count as the answer: a pong, or a page's message that crossed the ping.
    if (!heard_.exchange(false, std::memory_order_relaxed)) {
      goAwayLocked(false);
      return false;
    }
    // Between whole blocks, so ahead of what waits without cutting into a frame being written.
    // A page that writes but never reads would otherwise gather one ping a round outside the
    // bound.
    if (!queue_.holdsWaiting(ping)) queue_.putFirst({ping});
    startWriterLocked();
    return true;
  }

  void goAway() override {
    std::lock_guard lock(mutex_);
    if (!takesFrames()) return;
    goAwayLocked(true);
  }

  void close() override {
    std::lock_guard lock(mutex_);
    // A close frame on its way goes out first; the writer then closes the socket.
    switch (state()) {
      case State::answeringClose:
        setState(State::closingAfterFrame);
        break;
      case State::stopping:
        setState(State::stoppingReleased);
        break;
      case State::closingAfterFrame:
      case State::stoppingReleased:
        break;
      default:
        closeLocked();
        return;
    }
    if (!writerRunning_) closeLocked();
  }

 private:
  // Where the connection is in its life. Set under the lock; the reads, which take none, look
  // only for `closed`.
  enum class State {
    joining,            // frames wait until the join's history is handed over
    open,
    answeringClose,     // the close frame that answers the page's is the last one queued
    closingAfterFrame,  // the session has let go: the socket closes once the close frame is out
                        // (or once the socket is full: a page that does not read is not waited for)
    stopping,           // the server's stop: what is queued goes, then the close frame, however
                        // long the socket is full; then the sending side is shut
    stoppingReleased,   // the same, the session gone: the socket closes once the close frame is out
    awaitingPageClose,  // the stop's close frame is out and the sending side shut
    closed,
  };
  enum class Received { bytes, wait, end };
  enum class WriteOutcome { progress, full, failed };

  // ---- reading (on the strand) ----

  // Hands the session every whole message the socket has, then waits for more: the pending
  // wait's handler is what keeps the connection reading.
  void readAvailable() {
    unsigned readWithoutWaiting = 0;
    for (;;) {
      InboundFrames::Step step = inbound_.next();
      switch (step.kind) {
        case InboundFrames::Step::Kind::message:
          if (!deliver(std::move(step.bytes))) return;
          // A page whose bytes are always there would never give its thread back: every so
          // many messages read without waiting, the connection goes to the back of the queue,
          // so that the other pages' reads and writes get their turn.
          if (++readWithoutWaiting >= kMessagesPerTurn) {
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->readAvailable(); });
            return;
          }
          continue;
        case InboundFrames::Step::Kind::reply:
          queueReply(std::move(step.bytes));
          continue;
        case InboundFrames::Step::Kind::close:
          if (!step.bytes.empty()) queueClosing(share(std::move(step.bytes)));
          endReading();
          return;
        case InboundFrames::Step::Kind::needMore:
          break;
      }
      if (!accountInbound()) {
        endReading();
        return;
      }
      // Bytes already in the socket are taken before waiting for more.
      const Received received = receive();
      if (received == Received::end) {
        endReading();
        return;
      }
      if (received == Received::bytes) continue;
      auto onReadable = [self = shared_from_this()](boost::system::error_code ec) {
        if (ec) {
          self->endReading();
        } else {
          self->readAvailable();
        }
      };
      socket_.async_wait(tcp::socket::wait_read, asio::bind_allocator(ExactAllocator<void>{}, std::move(onReadable)));
      return;
    }
  }

  // False when the session failed on it and reading has ended.
  bool deliver(std::string message) {
    try {
      session_->onMessage(std::move(message));
      return true;
    } catch (const std::exception& e) {
      base::logLine(std::string("websocket: session failed: ") + e.what());
    }
    endReading();
    return false;
  }

  // The session goes before the connection closes: a page leaves the room first, so that no
  // broadcast starts on a connection being closed. That also breaks the cycle of a page in
  // the room, which the room holds and which holds its place in the room.
  void endReading() {
    session_.reset();
    close();
  }

  Received receive() {
    // Closed from another thread (the accounts, the hub): nothing more is taken in, even while
    // the page keeps sending, and the close posted to the strand runs next.
    if (state() == State::closed) return Received::end;
    auto& scratch = readScratch();
    boost::system::error_code ec;
    const std::size_t got = socket_.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Received::wait;
    if (ec || got == 0) return Received::end;
    heard_.store(true, std::memory_order_relaxed);
    // Bytes that add to an unfinished frame are counted before the buffer grows to take them;
    // others are counted once they turn out to leave one unfinished.
    if (inbound_.heldBytes() != 0 && !accountInbound(got)) return Received::end;
    inbound_.append(std::string_view(scratch.data(), got));
    return Received::bytes;
  }

  // A frame or message received in part is an unfinished request: its bytes count with those of
  // the requests being read, and the connection that holds the most past their bound is
  // closed (by its closer, which counts it). False when this one was chosen. A connection
  // between messages holds nothing.
  bool accountInbound(std::size_t incoming = 0) {
    const std::size_t held = inbound_.heldBytes(incoming);
    // A page's messages usually arrive whole: nothing is held, and the account is not asked.
    if (held == inboundReported_) return true;
    inboundReported_ = held;
    if (held == 0) {
      inboundHolder_.release();
      return true;
    }
    // A page enters the account with its first frame in part: one that never sends one costs
    // the account nothing.
    if (!inboundHolder_ && requestMemory_) {
      inboundHolder_ = requestMemory_->enter(
          [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
              base::Metrics::add(base::metrics().unfinishedRequestsClosed);
              self->close();
            }
          },
          false);
    }
    return inboundHolder_.hold(held);
  }

  // ---- queueing (any thread) ----

  bool queueCountedLocked(SharedFrames frames, bool reply = false) {
    if (!queue_.push(std::move(frames), reply)) {
      closeLocked();
      return false;
    }
    noteHoldingLocked();
    startWriterLocked();
    return true;
  }

  // A pong counts toward the bound, so that a page that pings and never reads is let go too,
  // and it is a block of this page's own in the pages' account.
  void queueReply(std::string frame) {
    SharedFrames block = pagesMemory_ ? pagesMemory_->frames(std::move(frame)) : share(std::move(frame));
    {
      std::lock_guard lock(mutex_);
      if (!takesFrames()) return;
      queueCountedLocked(std::move(block), true);
    }
    if (pagesMemory_) pagesMemory_->enforce();
  }

  // What this page holds unsent, for the pages' account to choose from. A page enters the account
  // the first time it holds something, and stays: an idle page that never did costs it nothing,
  // and one whose queue comes and goes under load does not enter and leave each time.
  void noteHoldingLocked() {
    const std::size_t holding = queue_.queuedBytes();
    if (!pagesHolder_) {
      if (holding == 0 || !pagesMemory_) return;
      pagesHolder_ = pagesMemory_->enter([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close();
      });
    }
    pagesHolder_.holding(holding);
  }

  // The last frame this connection sends. Messages queued and not yet taken by the writer are
  // dropped: once the page has closed, or broken the protocol, nothing more is meant for it.
  // Answers to its pings still go first, as they were read before the close.
  void queueClosing(SharedFrames frame) {
    std::lock_guard lock(mutex_);
    if (!takesFrames()) return;
    setState(State::answeringClose);
    queue_.closeWith(std::move(frame));
    startWriterLocked();
  }

  // A close of the server's own. `keepQueued` (a stop of the server): what is queued goes out
  // first, a full socket is waited for (the stop's deadline bounds the wait), and once the
  // close frame is out the sending side is shut while the page's answer is read, so that
  // messages the page sends meanwhile do not turn the close into a reset that would destroy
  // the close frame unread. Otherwise the page has stopped answering pings and would never
  // answer the close either: what is queued is dropped, and the socket closes once the close
  // frame is out.
  void goAwayLocked(bool keepQueued) {
    if (keepQueued) {
      setState(State::stopping);
      queue_.closeAfterWaiting(goingAwayFrame());
    } else {
      setState(State::closingAfterFrame);
      queue_.closeWith(goingAwayFrame());
    }
    startWriterLocked();
  }

  static SharedFrames goingAwayFrame() {
    static const SharedFrames frame = share(closeFrame(1001));
    return frame;
  }

  // One gathered write of what waits, from the calling thread and without waiting, while no
  // writer runs (the lock keeps one from starting). What the socket does not take goes on with
  // the connection's writer, which holds it as begun.
  void writeWaitingNowLocked() {
    if (!queue_.takeWaiting()) return;
    const std::optional<std::size_t> written = writeTakenNow();
    if (!written) {
      // The read side sees the failure too and ends the session.
      closeLocked();
      return;
    }
    if (*written > 0) queue_.freeBound(queue_.markWritten(*written));
    noteHoldingLocked();
    if (queue_.empty()) {
      queue_.releaseMemory(false);
      return;
    }
    runWriterLocked();
  }

  // The one place this connection writes: `parts` go out in one gathered `sendmsg`, as far as
  // the socket takes them now (the socket never blocks). The bytes taken, 0 when the socket is
  // full; none when it failed.
  std::optional<std::size_t> writeNow(std::span<iovec> parts) {
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    for (;;) {
      const ssize_t written = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written >= 0) return static_cast<std::size_t>(written);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return std::nullopt;
    }
  }

  // What the writer holds (taken from the queue), written as far as the socket takes it now.
  std::optional<std::size_t> writeTakenNow() {
    std::array<iovec, kGatherLimit> parts;
    return writeNow(std::span(parts.data(), queue_.gather(parts)));
  }

  // Frames are still taken: the connection is neither closing nor closed.
  bool takesFrames() const { return state() == State::joining || state() == State::open; }

  void startWriterLocked() {
    if (state() == State::joining || state() == State::closed || writerRunning_ || !queue_.hasWaiting()) return;
    runWriterLocked();
  }

  void runWriterLocked() {
    writerRunning_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->writeQueued(); });
  }

  void closeLocked() {
    if (state() == State::closed) return;
    setState(State::closed);
    // What it held stays reported until the connection is gone: the pages' account takes a page
    // being closed as freeing that much, rather than close others for blocks on their way out.
    queue_.dropWaiting();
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
        if (state() == State::closed) {
          stopWritingLocked();
          return;
        }
        if (!queue_.takeWaiting()) {
          stopWritingLocked();
          finishQueueLocked();
          return;
        }
      }
      const WriteOutcome outcome = writeSome();
      if (outcome == WriteOutcome::progress) continue;
      std::lock_guard lock(mutex_);
      const bool closeFrameLast = state() == State::answeringClose || state() == State::closingAfterFrame;
      if (outcome == WriteOutcome::failed || closeFrameLast || state() == State::closed) {
        // A failed socket is seen by the read side too, which ends the session; a page that
        // does not read is not waited for to take its close frame.
        stopWritingLocked();
        closeLocked();
        return;
      }
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) {
          self->writeQueued();
          return;
        }
        std::lock_guard lock(self->mutex_);
        self->stopWritingLocked();
        self->closeLocked();
      });
      return;
    }
  }

  // Everything queued is out: once it ended with the close frame, the connection closes if its
  // session has let go, or, in the server's stop, shuts its sending side to read the answer.
  void finishQueueLocked() {
    switch (state()) {
      case State::closingAfterFrame:
      case State::stoppingReleased:
        closeLocked();
        break;
      case State::stopping:
        setState(State::awaitingPageClose);
        ::shutdown(fd_, SHUT_WR);
        break;
      default:
        break;
    }
  }

  // One gathered write of the frames taken, without waiting.
  WriteOutcome writeSome() {
    const std::optional<std::size_t> written = writeTakenNow();
    if (!written) return WriteOutcome::failed;
    if (*written == 0) return WriteOutcome::full;
    const std::size_t doneCounted = queue_.markWritten(*written);
    std::lock_guard lock(mutex_);
    queue_.freeBound(doneCounted);
    noteHoldingLocked();
    return WriteOutcome::progress;
  }

  // An idle page keeps no list of frames.
  void stopWritingLocked() {
    writerRunning_ = false;
    queue_.releaseMemory(state() == State::closed);
  }

  State state() const { return state_.load(std::memory_order_relaxed); }
  void setState(State next) { state_.store(next, std::memory_order_relaxed); }

  tcp::socket socket_;
  const int fd_;
  InboundFrames inbound_;
  RequestMemory* const requestMemory_;
  RequestMemory::Holder inboundHolder_;  // on the strand; empty until a frame comes in part
  std::size_t inboundReported_ = 0;      // what it was last told
  base::PagesMemory* const pagesMemory_;
  base::PagesMemory::Page pagesHolder_;  // under the lock; empty until the page holds something
  std::unique_ptr<Session> session_;  // on the strand; while reading

  std::mutex mutex_;  // guards the queue (but for the writer's own part), the state and the writer's flag
  base::OutboundQueue queue_{kOutboundQueueLimit};
  std::atomic<State> state_{State::joining};
  // A writer is posted or runs on the strand (writing, or waiting for the socket): whatever the
  // state, there is at most one, and it takes what is queued meanwhile.
  bool writerRunning_ = false;
  // Whether the page has sent anything since the last keep-alive ping; the handshake counts.
  std::atomic<bool> heard_{true};
};

}  // namespace

std::shared_ptr<WebSocketConnection> makeWebSocketConnection(tcp::socket socket, std::string early,
                                                             RequestMemory* requestMemory,
                                                             base::PagesMemory* pagesMemory) {
  return std::make_shared<SocketWebSocketConnection>(std::move(socket), std::move(early), requestMemory,
                                                     pagesMemory);
}

}  // namespace palaverly::net
