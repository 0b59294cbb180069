#include "net/websocket_socket_connection.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cerrno>

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Frames gathered into one write (Linux takes up to 1024 parts).
constexpr std::size_t kGatherLimit = 512;
// What a closing connection reads and drops, so that bytes the page sent last do not turn
// the close into a reset that could destroy the close frame in flight.
constexpr std::size_t kDrainOnClose = 256 * 1024;

}  // namespace

bool SocketWebSocketConnection::sendBlocks(std::span<const SharedFrames> blocks) {
  std::lock_guard lock(mutex_);
  if (!takesFrames()) return false;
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

void SocketWebSocketConnection::startWriting(std::vector<SharedFrames> first) {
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

bool SocketWebSocketConnection::ping(const SharedFrames& ping) {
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

void SocketWebSocketConnection::goAway() {
  std::lock_guard lock(mutex_);
  if (!takesFrames()) return;
  goAwayLocked(true);
}

void SocketWebSocketConnection::close() {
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

bool SocketWebSocketConnection::queueCountedLocked(SharedFrames frames, bool reply) {
  if (!queue_.push(std::move(frames), reply)) {
    closeLocked();
    return false;
  }
  noteHoldingLocked();
  startWriterLocked();
  return true;
}

void SocketWebSocketConnection::noteHoldingLocked() {
  const std::size_t holding = queue_.queuedBytes();
  if (!pagesHolder_) {
    if (holding == 0 || !pagesMemory_) return;
    pagesHolder_ = pagesMemory_->enter([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->close();
    });
  }
  pagesHolder_.holding(holding);
}

void SocketWebSocketConnection::queueClosing(SharedFrames frame) {
  std::lock_guard lock(mutex_);
  if (!takesFrames()) return;
  setState(State::answeringClose);
  queue_.closeWith(std::move(frame));
  startWriterLocked();
}

void SocketWebSocketConnection::goAwayLocked(bool keepQueued) {
  if (keepQueued) {
    setState(State::stopping);
    queue_.closeAfterWaiting(goingAwayFrame());
  } else {
    setState(State::closingAfterFrame);
    queue_.closeWith(goingAwayFrame());
  }
  startWriterLocked();
}

SharedFrames SocketWebSocketConnection::goingAwayFrame() {
  static const SharedFrames frame = share(closeFrame(1001));
  return frame;
}

void SocketWebSocketConnection::writeWaitingNowLocked() {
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

std::optional<std::size_t> SocketWebSocketConnection::writeNow(std::span<iovec> parts) {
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

std::optional<std::size_t> SocketWebSocketConnection::writeTakenNow() {
  std::array<iovec, kGatherLimit> parts;
  return writeNow(std::span(parts.data(), queue_.gather(parts)));
}

void SocketWebSocketConnection::startWriterLocked() {
  if (state() == State::joining || state() == State::closed || writerRunning_ || !queue_.hasWaiting()) return;
  runWriterLocked();
}

void SocketWebSocketConnection::runWriterLocked() {
  writerRunning_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->writeQueued(); });
}

void SocketWebSocketConnection::closeLocked() {
  if (state() == State::closed) return;
  setState(State::closed);
  // What it held stays reported until the connection is gone: the pages' account takes a page
  // being closed as freeing that much, rather than close others for blocks on their way out.
  queue_.dropWaiting();
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
}

void SocketWebSocketConnection::closeSocket() {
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

void SocketWebSocketConnection::writeQueued() {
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

void SocketWebSocketConnection::finishQueueLocked() {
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

SocketWebSocketConnection::WriteOutcome SocketWebSocketConnection::writeSome() {
  const std::optional<std::size_t> written = writeTakenNow();
  if (!written) return WriteOutcome::failed;
  if (*written == 0) return WriteOutcome::full;
  const std::size_t doneCounted = queue_.markWritten(*written);
  std::lock_guard lock(mutex_);
  queue_.freeBound(doneCounted);
  noteHoldingLocked();
  return WriteOutcome::progress;
}

void SocketWebSocketConnection::stopWritingLocked() {
  writerRunning_ = false;
  queue_.releaseMemory(state() == State::closed);
}

std::shared_ptr<WebSocketConnection> makeWebSocketConnection(tcp::socket socket, std::string early,
                                                             RequestMemory* requestMemory,
                                                             base::PagesMemory* pagesMemory) {
  return std::make_shared<SocketWebSocketConnection>(std::move(socket), std::move(early), requestMemory,
                                                     pagesMemory);
}

}  // namespace palaverly::net
