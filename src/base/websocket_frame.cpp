/*
 * Frames are built by appending a head and then the unchanged payload to the caller's string; a
 * close frame gets a string of its own.
 */
#include "base/websocket_frame.hpp"

namespace palaverly::base {
namespace {

void appendFrameHead(std::string& out, unsigned opcode, std::size_t length) {
  out += static_cast<char>(0x80 | opcode);
  // The second byte holds a length up to 125 itself; 126 or 127 there announces a 16-bit or 64-bit
  // length, high byte first: 300 gives 126, 1, 44.
  if (length < 126) {
    out += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((std::uint64_t{length} >> shift) & 0xFF);
  }
}

}  // namespace

void appendFrame(std::string& out, unsigned opcode, std::string_view payload) {
  appendFrameHead(out, opcode, payload.size());
  out += payload;
}

void appendTextFrame(std::string& out, std::string_view payload) { appendFrame(out, kOpText, payload); }

std::string closeFrame(std::uint16_t code) {
  std::string frame;
  if (code == 0) {
    appendFrame(frame, kOpClose, {});
  } else {
    // High byte first: 1000 becomes 0x03, 0xE8.
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    appendFrame(frame, kOpClose, std::string_view(payload, 2));
  }
  return frame;
}

}  // namespace palaverly::base
