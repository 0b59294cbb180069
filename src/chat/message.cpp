#include "chat/message.hpp"

#include "base/json_writer.hpp"
#include "base/websocket_frame.hpp"

namespace palaverly::chat {

namespace {

// The member names, punctuation and quotes of the largest object.
constexpr std::size_t kFramingBytes = 96;

void appendMember(std::string& out, std::string_view keyAndColon, std::string_view value) {
  out += keyAndColon;
  base::appendJsonString(out, value);
}

void appendMemberIfSet(std::string& out, std::string_view keyAndColon, std::string_view value) {
  if (!value.empty()) appendMember(out, keyAndColon, value);
}

}  // namespace

// Written by hand rather than through JsonWriter: it runs once per broadcast, and one string
// reserved up front is all it allocates.
std::string encodeMessage(const Message& message) {
  std::string out;
  out.reserve(kFramingBytes + message.timestamp.size() + message.user.size() + message.text.size() +
              message.to.size() + message.room.size() + message.kind.size() + message.imageUrl.size());
  appendMember(out, "{\"timestamp\":", message.timestamp);
  appendMember(out, ",\"user\":", message.user);
  appendMember(out, ",\"text\":", message.text);
  appendMemberIfSet(out, ",\"to\":", message.to);
  appendMemberIfSet(out, ",\"room\":", message.room);
  appendMemberIfSet(out, ",\"kind\":", message.kind);
  appendMemberIfSet(out, ",\"image_url\":", message.imageUrl);
  out += '}';
  return out;
}

std::string textFrame(const Message& message) {
  std::string frame;
  base::appendTextFrame(frame, encodeMessage(message));
  return frame;
}

}  // namespace palaverly::chat
