/*
 * Turns untrusted JSON into a Message or a typing signal. Both readers parse, decode the text
 * fields, check the names, and only then stamp the time and move the strings into the message.
 * They differ in how they refuse: a page's frame comes back empty, without a reason, while a send
 * request gets a badRequest error that says why.
 */
#include "chat/incoming.hpp"

#include <array>

#include "base/json_reader.hpp"
#include "base/timestamp.hpp"
#include "chat/names.hpp"

namespace palaverly::chat {
namespace {

// A named room wins over the addressee: from "ana" to "bob" gives "dm:ana-bob" without a room, but
// "lab" if the request names "lab".
std::string roomOfSend(const std::string& from, const std::string& to, std::string room) {
  if (!room.empty()) return room;
  if (!to.empty()) return "dm:" + from + "-" + to;
  return "group";
}

}  // namespace

ClientFrame readClientFrame(std::string_view frame, const std::string& user) {
  auto document = base::JsonDocument::parse(frame, base::JsonExtent::wholeText);
  if (!document) return {};
  // A kind that is no text is no typing signal either: such a frame goes on as before.
  std::string kind;
  const std::array<base::JsonTextField, 1> kindField{{{"kind", &kind}}};
  if (base::decodeTextFields(document->root(), kindField) && kind == "typing") {
    std::string room;
    const std::array<base::JsonTextField, 1> roomField{{{"room", &room}}};
    // The name is checked as sent, before "group" stands in for an empty one.
    if (!base::decodeTextFields(document->root(), roomField) || roomNameProblem(room)) return {};
    return TypingSignal{room.empty() ? "group" : std::move(room)};
  }

  std::string text, to, room, imageUrl;
  const std::array<base::JsonTextField, 4> fields{{
      {"text", &text}, {"to", &to}, {"room", &room}, {"image_url", &imageUrl}}};
  if (!base::decodeTextFields(document->root(), fields)) return {};
  // An image alone is enough, so a message's text may be empty.
  if (text.empty() && imageUrl.empty()) return {};
  // A room the log cannot hold: neither logged nor broadcast.
  if (roomNameProblem(room)) return {};

  Message message;
  message.timestamp = base::timestampNow();
  message.user = user;
  message.text = std::move(text);
  message.to = std::move(to);
  message.room = room.empty() ? "group" : std::move(room);
  message.imageUrl = std::move(imageUrl);
  return message;
}

base::Result<Message> messageFromSendRequest(std::string_view body, std::string_view sender) {
  auto document = base::JsonDocument::parse(body, base::JsonExtent::firstValue);
  if (!document) return base::failure(base::ErrorKind::badRequest, "bad json");
  std::string from, to, room, text;
  const std::array<base::JsonTextField, 4> fields{
      {{"from", &from}, {"to", &to}, {"room", &room}, {"text", &text}}};
  if (!base::decodeTextFields(document->root(), fields)) {
    return base::failure(base::ErrorKind::badRequest, "bad json");
  }
  // `sender` only fills a gap: a "from" in the body is kept, and whichever name results goes
  // through the check below.
  if (from.empty()) from = sender;
  if (from.empty() || text.empty()) return base::failure(base::ErrorKind::badRequest, "from and text required");
  if (auto problem = userNameProblem(from)) return base::failure(base::ErrorKind::badRequest, std::move(*problem));
  if (auto problem = roomNameProblem(room)) return base::failure(base::ErrorKind::badRequest, std::move(*problem));

  Message message;
  message.timestamp = base::timestampNow();
  // Must come before the moves below, since it still reads `from` and `to`.
  message.room = roomOfSend(from, to, std::move(room));
  message.user = std::move(from);
  message.text = std::move(text);
  message.to = std::move(to);
  return message;
}

}  // namespace palaverly::chat
