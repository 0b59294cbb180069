#pragma once
// Internal to src/net: the WebSocket framing of a server connection after its opening
// handshake. Server frames are never masked; client frames always are, and are read with the
// same checks a conforming server makes (no extension is ever agreed, so the reserved bits
// must be clear).
#include <algorithm>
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
    const std::size_t room = roomFor(bytes.size());
    buffer_.erase(0, taken_);
    taken_ = 0;
    if (room > buffer_.capacity()) buffer_.reserve(room);
    buffer_.append(bytes);
  }
  Step next();
  // Whether bytes of an unfinished frame are held.
  bool holdsBytes() const { return buffer_.size() > taken_; }
  // The memory an unfinished frame or message holds, with `incoming` more bytes appended; 0
  // when none is under way and none comes.
  std::size_t heldBytes(std::size_t incoming = 0) const {
    if (incoming == 0 && !holdsBytes() && !assembling_) return 0;
    return roomFor(incoming) + (assembling_ ? message_.capacity() : 0);
  }

 private:
  Step takeFrame(bool fin, unsigned opcode, std::string_view payload);
  Step finish(bool text, std::string message);
  Step fail(std::uint16_t code);

  // The buffer's capacity once `incoming` more bytes are in: a frame whose head has come is
  // given room for all of it at once, rather than doubling to twice its size on the way.
  std::size_t roomFor(std::size_t incoming) const {
    const std::size_t size = buffer_.size() - taken_ + incoming;
    if (size <= buffer_.capacity()) return buffer_.capacity();
    if (frameBytes_ >= size) return frameBytes_;
    return std::max(size, 2 * buffer_.capacity());
  }

  std::size_t messageLimit_;
  std::string buffer_;     // bytes received; those from taken_ on are not yet taken
  std::size_t taken_ = 0;
  std::size_t frameBytes_ = 0;  // the whole of the frame at taken_, once its head has come
  std::string message_;  // a fragmented message so far
  bool assembling_ = false;
  bool assemblingText_ = false;
  bool ended_ = false;
};

}  // namespace palaverly::net
