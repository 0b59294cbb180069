#include "net/websocket_socket_connection.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <exception>

#include "base/metrics.hpp"
#include "base/process_log.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;

// Messages a session may read in a row, without waiting for the socket, before it yields.
constexpr unsigned kMessagesPerTurn = 16;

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

}  // namespace

void SocketWebSocketConnection::startReading(std::unique_ptr<Session> session) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), session = std::move(session)]() mutable {
    self->session_ = std::move(session);
    self->readAvailable();
  });
}

void SocketWebSocketConnection::readAvailable() {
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

bool SocketWebSocketConnection::deliver(std::string message) {
  try {
    session_->onMessage(std::move(message));
    return true;
  } catch (const std::exception& e) {
    base::logLine(std::string("websocket: session failed: ") + e.what());
  }
  endReading();
  return false;
}

void SocketWebSocketConnection::endReading() {
  session_.reset();
  close();
}

SocketWebSocketConnection::Received SocketWebSocketConnection::receive() {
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

bool SocketWebSocketConnection::accountInbound(std::size_t incoming) {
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

void SocketWebSocketConnection::queueReply(std::string frame) {
  SharedFrames block = pagesMemory_ ? pagesMemory_->frames(std::move(frame)) : share(std::move(frame));
  {
    std::lock_guard lock(mutex_);
    if (!takesFrames()) return;
    queueCountedLocked(std::move(block), true);
  }
  if (pagesMemory_) pagesMemory_->enforce();
}

}  // namespace palaverly::net
