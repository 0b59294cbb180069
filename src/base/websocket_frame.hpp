#pragma once
// The frames a WebSocket server writes: final, unmasked, with the length in its shortest form.
// Building them needs no socket, so the hub frames a broadcast once for every page.
#include <cstdint>
#include <string>
#include <string_view>

namespace palaverly::base {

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
void appendTextFrame(std::string& out, std::string_view payload);
// A close frame with `code`; 0 gives one without a code.
std::string closeFrame(std::uint16_t code);

}  // namespace palaverly::base
