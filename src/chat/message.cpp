#include "chat/message.hpp"

#include "base/json_writer.hpp"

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
  out.reserve(kFramingBytes + message.Timestamp.size() + message.User.size() + message.Text.size() +
              message.To.size() + message.Room.size() + message.Kind.size() + message.ImageURL.size());
  appendMember(out, "{\"timestamp\":", message.Timestamp);
  appendMember(out, ",\"user\":", message.User);
  appendMember(out, ",\"text\":", message.Text);
  appendMemberIfSet(out, ",\"to\":", message.To);
  appendMemberIfSet(out, ",\"room\":", message.Room);
  appendMemberIfSet(out, ",\"kind\":", message.Kind);
  appendMemberIfSet(out, ",\"image_url\":", message.ImageURL);
  out += '}';
  return out;
}

}  // namespace palaverly::chat
