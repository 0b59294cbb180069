#pragma once
// What pages and scripts hand in, made into messages: a page's WebSocket frame and a script's
// send request. Both are stamped with the time they arrive.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "chat/message.hpp"

namespace palaverly::chat {

// A page's sign that its person is typing in `room` ("group" when the frame names none): never
// a message, only told to the room's other pages.
struct TypingSignal {
  std::string room;
};

// What a page's frame is: nothing (ignored), a message, or a typing signal.
using ClientFrame = std::variant<std::monostate, Message, TypingSignal>;

// A frame of kind "typing" ({"kind":"typing","room":R}, any other member ignored) is a typing
// signal. Any other frame makes a message, sent under the session's user name, whatever kind
// it names; it is ignored when it is not a JSON object of texts, has neither text nor image,
// or names a room that breaks the room rule of names.hpp (so is a typing signal's).
ClientFrame readClientFrame(std::string_view frame, const std::string& user);

// The message of a send request's body {"from","to","room","text"}, "from" being `sender` when
// left out; fails with "bad json", "from and text required", or why the name or the room
// breaks their rule (names.hpp). An addressed message without a room goes to the sender's room
// with that agent, "dm:FROM-TO".
base::Result<Message> messageFromSendRequest(std::string_view body, std::string_view sender = {});

}  // namespace palaverly::chat
