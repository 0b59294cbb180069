/*
 * Turns the masked bytes a page sends into whole messages, pongs and a closing frame, one step per
 * call. `next` parses a head from the untaken part of the buffer, checks the length against the
 * message limit, unmasks the payload in place once it is all there, and lets `takeFrame` act on
 * the opcode. Fragments gather in `message_` across calls, and control frames may come between
 * them. Once a close or a violation sets `ended_`, the buffers are dropped and later calls return
 * a close step with no bytes.
 */
#include "net/websocket_frames.hpp"

#include <array>
#include <utility>

#include "base/unicode.hpp"

namespace palaverly::net {
namespace {

constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseBadPayload = 1007;
constexpr std::uint16_t kCloseTooBig = 1009;
constexpr std::size_t kLongestControlPayload = 125;

// The codes a peer may put in a close frame; the others are reserved, unassigned, or only
// ever meant for the local end (1005, 1006, 1015).
bool isValidCloseCode(std::uint16_t code) {
  // 1004 to 1006 and 1014 upward fall through both ranges, so a close carrying 1005 is answered
  // with 1002.
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013);
}

struct FrameHead {
  bool fin = false;
  unsigned opcode = 0;
  std::size_t headLength = 0;
  std::uint64_t payloadLength = 0;
  std::array<unsigned char, 4> mask{};
};

// `incomplete` takes nothing: the same head is parsed again from its first byte when more has
// come.
enum class HeadStatus { incomplete, ok, violation };

// Reads a client frame's head: masked, no reserved bits, a known opcode, a control frame final
// and short, the length in its shortest form.
HeadStatus parseFrameHead(std::string_view bytes, FrameHead& head) {
  if (bytes.size() < 2) return HeadStatus::incomplete;
  const auto first = static_cast<unsigned char>(bytes[0]);
  const auto second = static_cast<unsigned char>(bytes[1]);
  head.fin = (first & 0x80) != 0;
  head.opcode = first & 0x0F;
  if ((first & 0x70) != 0 || (second & 0x80) == 0) return HeadStatus::violation;
  const bool control = (head.opcode & 0x8) != 0;
  if (head.opcode > kOpBinary && !(head.opcode >= kOpClose && head.opcode <= kOpPong)) return HeadStatus::violation;
  std::size_t at = 2;
  std::uint64_t length = second & 0x7F;
  // Checked before the extended lengths are read, so a control frame announcing 126 or 127 fails
  // at once instead of waiting for more bytes.
  if (control && (!head.fin || length > kLongestControlPayload)) return HeadStatus::violation;
  if (length == 126) {
    if (bytes.size() < 4) return HeadStatus::incomplete;
    length = (std::uint64_t{static_cast<unsigned char>(bytes[2])} << 8) | static_cast<unsigned char>(bytes[3]);
    // Bytes 0x01 0x00 give 256, with a head of 8 bytes in all; a 125 sent this way is refused, as
    // the 7-bit field could hold it.
    if (length < 126) return HeadStatus::violation;
    at = 4;
  } else if (length == 127) {
    if (bytes.size() < 10) return HeadStatus::incomplete;
    if (static_cast<unsigned char>(bytes[2]) & 0x80) return HeadStatus::violation;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
    // 65536 is the smallest length allowed here, as 65535 still fits the two-byte form.
    if (length <= 0xFFFF) return HeadStatus::violation;
    at = 10;
  }
  if (bytes.size() < at + 4) return HeadStatus::incomplete;
  for (std::size_t i = 0; i < 4; ++i) head.mask[i] = static_cast<unsigned char>(bytes[at + i]);
  head.headLength = at + 4;
  head.payloadLength = length;
  return HeadStatus::ok;
}

void unmask(char* data, std::size_t size, const std::array<unsigned char, 4>& mask) {
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[i & 3]);
}

}  // namespace

InboundFrames::Step InboundFrames::next() {
  Step step;
  if (ended_) {
    step.kind = Step::Kind::close;
    return step;
  }
  std::size_t used = taken_;
  frameBytes_ = 0;
  // A fragment that is not the last, or a pong, leaves the step at `needMore`, so the loop goes
  // straight on to the next frame.
  while (step.kind == Step::Kind::needMore) {
    FrameHead head;
    std::string_view rest = std::string_view(buffer_).substr(used);
    const HeadStatus status = parseFrameHead(rest, head);
    if (status == HeadStatus::incomplete) break;
    if (status == HeadStatus::violation) {
      step = fail(kCloseProtocolError);
      break;
    }
    // A message past the limit is refused from its head, before its payload is held.
    const bool data = (head.opcode & 0x8) == 0;
    // Each fragment passed this check before it was added, so `message_` never exceeds the limit
    // and the subtraction cannot wrap. With 10 MiB gathered of 16 MiB, a 6 MiB fragment passes and
    // one byte more is refused.
    const std::uint64_t sofar = data && assembling_ ? message_.size() : 0;
    if (data && head.payloadLength > messageLimit_ - sofar) {
      step = fail(kCloseTooBig);
      break;
    }
    if (rest.size() - head.headLength < head.payloadLength) {
      // Tells `roomFor` the full size, so the next append can reserve it in one go. The frame
      // stays masked until whole, as unmasking twice would undo it.
      frameBytes_ = head.headLength + static_cast<std::size_t>(head.payloadLength);
      break;
    }
    const auto length = static_cast<std::size_t>(head.payloadLength);
    char* payload = buffer_.data() + used + head.headLength;
    unmask(payload, length, head.mask);
    used += head.headLength + length;
    // The payload is a view into `buffer_`: `takeFrame` copies what it keeps, and the buffer is
    // released only after the loop.
    step = takeFrame(head.fin, head.opcode, std::string_view(payload, length));
  }
  if (ended_) {
    std::string().swap(buffer_);
    std::string().swap(message_);
    taken_ = 0;
    return step;
  }
  // The bytes taken stay until the next append, so that many small frames read at once are
  // not moved once each; a page that sits idle keeps no buffer.
  taken_ = used;
  if (taken_ == buffer_.size()) {
    std::string().swap(buffer_);
    taken_ = 0;
  }
  return step;
}

InboundFrames::Step InboundFrames::takeFrame(bool fin, unsigned opcode, std::string_view payload) {
  switch (opcode) {
    case kOpText:
    case kOpBinary:
      if (assembling_) return fail(kCloseProtocolError);
      if (fin) return finish(opcode == kOpText, std::string(payload));
      assembling_ = true;
      assemblingText_ = opcode == kOpText;
      message_.assign(payload);
      return {};
    case kOpContinuation:
      if (!assembling_) return fail(kCloseProtocolError);
      message_.append(payload);
      if (!fin) return {};
      assembling_ = false;
      // The exchange also takes the storage out of `message_`, so no capacity is held between
      // messages.
      return finish(assemblingText_, std::exchange(message_, std::string()));
    case kOpPing: {
      Step step{Step::Kind::reply, {}};
      appendFrame(step.bytes, kOpPong, payload);
      return step;
    }
    case kOpPong:
      return {};
    // Only a close gets here, since `parseFrameHead` refuses unknown opcodes.
    default: {
      // A close is answered with its code, or without one when it had none.
      if (payload.empty()) {
        ended_ = true;
        return Step{Step::Kind::close, closeFrame(0)};
      }
      if (payload.size() == 1) return fail(kCloseProtocolError);
      // High byte first: 0x03 0xE8 is 1000.
      const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                   static_cast<unsigned char>(payload[1]));
      if (!isValidCloseCode(code) || !base::isValidUtf8(payload.substr(2))) return fail(kCloseProtocolError);
      ended_ = true;
      return Step{Step::Kind::close, closeFrame(code)};
    }
  }
}

InboundFrames::Step InboundFrames::finish(bool text, std::string message) {
  // Checked on the whole message, because a character may be split between two fragments.
  if (text && !base::isValidUtf8(message)) return fail(kCloseBadPayload);
  return Step{Step::Kind::message, std::move(message)};
}

InboundFrames::Step InboundFrames::fail(std::uint16_t code) {
  ended_ = true;
  return Step{Step::Kind::close, closeFrame(code)};
}

}  // namespace palaverly::net
