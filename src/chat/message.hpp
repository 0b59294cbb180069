#pragma once
#include <string>

namespace palaverly::chat {

// The one record of chat traffic; every frame the server sends on a WebSocket is one.
struct Message {
  std::string Timestamp;
  std::string User;
  std::string Text;
  std::string To;
  std::string Room;
  std::string Kind;
  std::string ImageURL;
};

// Its JSON form: "timestamp", "user" and "text" always, then "to", "room", "kind" and
// "image_url" when not empty, compact, with no line feed at the end.
std::string encodeMessage(const Message& message);

}  // namespace palaverly::chat
