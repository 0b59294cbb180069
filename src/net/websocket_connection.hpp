#pragma once
// One open WebSocket connection. It reads for the session it is given and owns that session
// until reading ends. A broadcast to a connection with nothing queued is written at once by the
// caller, without waiting; the rest goes through an outbound queue drained by the connection's
// own writer, so that broadcasters never wait on a socket and writes to one connection never
// overlap.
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

#include "base/frame_sink.hpp"
#include "base/outbound_queue.hpp"

namespace palaverly::net {

using base::SharedFrames;

// A connection whose queue holds more than this many bytes of unsent messages, besides the
// oldest one, is closed.
inline constexpr std::size_t kOutboundQueueLimit = base::kPageQueueBytes;
// The longest message read from a page (16 MiB); a longer one closes the connection with 1009.
inline constexpr std::size_t kInboundMessageLimit = 16 * 1024 * 1024;

class WebSocketConnection : public base::FrameSink {
 public:
  // What a page's messages are handed to.
  class Session {
   public:
    virtual ~Session() = default;
    // One whole message, text or binary, on the connection's strand. An exception ends the
    // session as a failed read would.
    virtual void onMessage(std::string message) = 0;
  };

  // Reads for `session`, which the connection owns from here: every whole message goes to it
  // in order until reading ends (the peer closed, a close frame arrived, the network failed,
  // the peer broke the protocol). Then the session is destroyed, and only after that is the
  // connection closed, so whatever the session holds (its place in the room) goes first.
  // Called once.
  virtual void startReading(std::unique_ptr<Session> session) = 0;

  // Of close(): a close frame that answers the page's own still goes out first, unless the
  // page has stopped reading.
};

}  // namespace palaverly::net
