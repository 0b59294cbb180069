#pragma once
// One open WebSocket connection. Reading belongs to the session that owns it; writing goes
// through an outbound queue drained by the connection's own writer, so that broadcasters
// never wait on a socket and writes to one connection never overlap.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palaverly::net {

using SharedText = std::shared_ptr<const std::string>;

// A connection whose queue holds more than this many bytes of unsent messages is closed.
inline constexpr std::size_t kOutboundQueueLimit = 4 * 1024 * 1024;

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // The next whole message, text or binary; nullopt once reading fails (the peer closed,
  // a close frame arrived, the network failed, the peer broke the protocol).
  virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;

  // Queues a text message behind those queued before; never waits, callable from any
  // thread. Returns false when the queue has passed its bound: the connection is then
  // being closed and the caller should drop it.
  virtual bool send(SharedText message) = 0;

  // Puts `first` ahead of everything queued so far, outside the bound, and starts the
  // writer. Until this is called, queued messages wait.
  virtual void startWriting(std::vector<SharedText> first) = 0;

  // Closes the connection; queued and later messages are dropped.
  virtual void close() = 0;
};

}  // namespace palaverly::net
