/*
 * Checks a name's length in bytes, then its content, and returns the first problem found as text;
 * an empty name passes both checks.
 */
#include "chat/names.hpp"

namespace palaverly::chat {
namespace {

bool hasControlByte(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, the first byte of "é" (0xC3) would be -61 without this cast, so below
    // 0x20 and refused as a control byte.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> userNameProblem(std::string_view name) {
  if (name.size() > kLongestUserName) {
    return "name is longer than " + std::to_string(kLongestUserName) + " bytes";
  }
  if (hasControlByte(name)) return std::string("name must not hold control characters (line breaks, tabs)");
  if (name.find("] ") != std::string_view::npos) return std::string("name must not hold \"] \"");
  return std::nullopt;
}

std::optional<std::string> roomNameProblem(std::string_view room) {
  if (room.size() > kLongestRoomName) {
    return "room is longer than " + std::to_string(kLongestRoomName) + " bytes";
  }
  if (hasControlByte(room)) return std::string("room must not hold control characters");
  return std::nullopt;
}

}  // namespace palaverly::chat
