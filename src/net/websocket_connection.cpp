#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>

#include "net/beast_websocket.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

class BeastWebSocketConnection final : public WebSocketConnection,
                                       public std::enable_shared_from_this<BeastWebSocketConnection> {
 public:
  explicit BeastWebSocketConnection(BeastWebSocket socket) : ws_(std::move(socket)) { ws_.text(true); }

  asio::awaitable<std::optional<std::string>> read() override {
    readBuffer_.clear();
    auto [ec, size] = co_await ws_.async_read(readBuffer_, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return beast::buffers_to_string(readBuffer_.data());
  }

  bool send(SharedText message) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queuedBytes_ += message->size();
    queue_.push_back({std::move(message), true});
    if (queuedBytes_ > kOutboundQueueLimit) {
      // A page that stopped reading: let it go rather than hold the room's memory.
      closeLocked();
      return false;
    }
    startWriterLocked();
    return true;
  }

  void startWriting(std::vector<SharedText> first) override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.insert(queue_.begin(), first.size(), Entry{});
    for (std::size_t i = 0; i < first.size(); ++i) queue_[i].text = std::move(first[i]);
    started_ = true;
    startWriterLocked();
  }

  void close() override {
    std::lock_guard lock(mutex_);
    closeLocked();
  }

 private:
  struct Entry {
    SharedText text;
    bool counted = false;  // counts toward the queue bound (history does not)
  };

  void startWriterLocked() {
    if (!started_ || writing_ || queue_.empty()) return;
    writing_ = true;
    // Posted, not spawned here: on the connection's own strand co_spawn would run the writer
    // at once, inside this lock.
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      asio::co_spawn(self->ws_.get_executor(), drain(self), asio::detached);
    });
  }

  void closeLocked() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      auto& socket = beast::get_lowest_layer(self->ws_).socket();
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    });
  }

  // The one writer of this connection; runs on its strand while the queue has messages.
  static asio::awaitable<void> drain(std::shared_ptr<BeastWebSocketConnection> self) {
    for (;;) {
      Entry entry;
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_ || self->queue_.empty()) {
          self->writing_ = false;
          co_return;
        }
        entry = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      auto [ec, written] =
          co_await self->ws_.async_write(asio::buffer(*entry.text), asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(self->mutex_);
      if (entry.counted && !self->closed_) self->queuedBytes_ -= entry.text->size();
      if (ec) {
        // The read side sees the same failure and ends the session.
        self->closed_ = true;
        self->queue_.clear();
        self->queuedBytes_ = 0;
        self->writing_ = false;
        co_return;
      }
    }
  }

  BeastWebSocket ws_;
  beast::flat_buffer readBuffer_;

  std::mutex mutex_;
  std::deque<Entry> queue_;
  std::size_t queuedBytes_ = 0;
  bool started_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<WebSocketConnection> makeWebSocketConnection(BeastWebSocket socket) {
  return std::make_shared<BeastWebSocketConnection>(std::move(socket));
}

}  // namespace palaverly::net
