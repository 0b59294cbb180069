#pragma once
// Internal to src/net: the WebSocket framing of a server connection after its opening
// handshake. Server frames are never masked; client frames always are, and are read with the
// same checks a conforming server makes (no extension is ever agreed, so the reserved bits
// must be clear).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/websocket_frame.hpp"

namespace palaverly::net {

using base::appendFrame;
using base::closeFrame;
using base::kOpBinary;
using base::kOpClose;
using base::kOpContinuation;
using base::kOpPing;
using base::kOpPong;
using base::kOpText;

// Takes the frames a page sends, in whatever pieces the network delivers them, and turns them
// into whole messages and the control frames to send back.
class InboundFrames {
 public:
  struct Step {
    enum class Kind {
      needMore,  // nothing whole yet: give more bytes
      message,   // `bytes` is a whole message, text or binary
      reply,     // `bytes` is a frame to send back (the pong to a ping)
      close,     // `bytes` is the last frame to send, and reading ends here
    };
    Kind kind = Kind::needMore;
    std::string bytes;
  };

  explicit InboundFrames(std::size_t messageLimit) : messageLimit_(messageLimit) {}

  void append(std::string_view bytes) {
    buffer_.erase(0, taken_);
    taken_ = 0;
    buffer_.append(bytes);
  }
  Step next();
  // Whether bytes of an unfinished frame are held.
  bool holdsBytes() const { return buffer_.size() > taken_; }

 private:
  Step takeFrame(bool fin, unsigned opcode, std::string_view payload);
  Step finish(bool text, std::string message);
  Step fail(std::uint16_t code);

  std::size_t messageLimit_;
  std::string buffer_;     // bytes received; those from taken_ on are not yet taken
  std::size_t taken_ = 0;
  std::string message_;  // a fragmented message so far
  bool assembling_ = false;
  bool assemblingText_ = false;
  bool ended_ = false;
};

}  // namespace palaverly::net
