#pragma once
// Internal to src/net: the WebSocket framing of a server connection after its opening
// handshake. Server frames are never masked; client frames always are, and are read with the
// same checks a conforming server makes (no extension is ever agreed, so the reserved bits
// must be clear).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace palaverly::net {

enum WebSocketOpcode : unsigned {
  kOpContinuation = 0x0,
  kOpText = 0x1,
  kOpBinary = 0x2,
  kOpClose = 0x8,
  kOpPing = 0x9,
  kOpPong = 0xA,
};

// Appends a final, unmasked frame of `opcode` holding `payload`.
void appendFrame(std::string& out, unsigned opcode, std::string_view payload);
// A close frame with `code`; 0 gives one without a code.
std::string closeFrame(std::uint16_t code);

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
