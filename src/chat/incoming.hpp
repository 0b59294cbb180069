#pragma once
// What pages and scripts hand in, made into messages: a page's WebSocket frame and a script's
// send request. Both are stamped with the time they arrive.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chat/message.hpp"

namespace palaverly::chat {

// The message a page's frame makes, sent under the session's user name; nullopt for a frame
// that is ignored (not a JSON object of texts, neither text nor image, or a room that breaks
// the room rule of names.hpp).
std::optional<Message> messageFromClientFrame(std::string_view frame, const std::string& user);

// The message of a send request's body {"from","to","room","text"}, "from" being `sender` when
// left out; fails with "bad json", "from and text required", or why the name or the room
// breaks their rule (names.hpp). An addressed message without a room goes to the sender's room
// with that agent, "dm:FROM-TO".
base::Result<Message> messageFromSendRequest(std::string_view body, std::string_view sender = {});

}  // namespace palaverly::chat
