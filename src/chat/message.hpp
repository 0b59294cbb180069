#pragma once
#include <string>

namespace palaverly::chat {

// The one record of chat traffic; every frame the server sends on a WebSocket is one.
struct Message {
  std::string timestamp;
  std::string user;
  std::string text;
  std::string to;
  std::string room;
  std::string kind;
  std::string imageUrl;
};

// Its JSON form: "timestamp", "user" and "text" always, then "to", "room", "kind" and
// "image_url" when not empty, compact, with no line feed at the end.
std::string encodeMessage(const Message& message);
// That form as the one WebSocket text frame every page is sent.
std::string textFrame(const Message& message);

}  // namespace palaverly::chat
