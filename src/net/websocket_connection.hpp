#pragma once
// One open WebSocket connection. Reading belongs to the session that owns it; writing goes
// through an outbound queue drained by the connection's own writer, so that broadcasters
// never wait on a socket and writes to one connection never overlap.
//
// After the opening handshake the connection does its own framing: a broadcast is framed
// once and the same bytes are shared by every connection, the frames queued for one
// connection leave in one gathered write, and a page that sits idle holds no buffer.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palaverly::net {

// One or more whole frames as they go on the wire, shared by every connection they are sent to.
using SharedFrames = std::shared_ptr<const std::string>;

// Appends `payload` to `out` as one final, unmasked text frame: what a server sends.
void appendTextFrame(std::string& out, std::string_view payload);
SharedFrames makeTextFrame(std::string_view payload);

// A connection whose queue holds more than this many bytes of unsent messages, besides the
// oldest one, is closed.
inline constexpr std::size_t kOutboundQueueLimit = 4 * 1024 * 1024;
// The longest message read from a page, as Beast's default; a longer one closes with 1009.
inline constexpr std::size_t kInboundMessageLimit = 16 * 1024 * 1024;

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // The next whole message, text or binary; nullopt once reading fails (the peer closed,
  // a close frame arrived, the network failed, the peer broke the protocol).
  virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;

  // Queues frames behind those queued before; never waits, callable from any thread.
  // Returns false when the queue has passed its bound: the connection is then being closed
  // and the caller should drop it.
  virtual bool send(SharedFrames frames) = 0;

  // Puts `first` ahead of everything queued so far, outside the bound, and starts the
  // writer. Until this is called, queued messages wait.
  virtual void startWriting(std::vector<SharedFrames> first) = 0;

  // Closes the connection; queued and later messages are dropped. A close frame being
  // answered still goes out first, unless the peer has stopped reading.
  virtual void close() = 0;
};

}  // namespace palaverly::net
