// A page's WebSocket frame: decoded into a message, which then goes to every page as JSON and
// into the chat log as one line, or into a typing signal for a room the log could hold.
#include <string>
#include <variant>

#include "base/json_reader.hpp"
#include "base/unicode.hpp"
#include "chat/chat_log.hpp"
#include "chat/message.hpp"
#include "chat/incoming.hpp"
#include "chat/names.hpp"
#include "fuzz_check.hpp"

using palaverly::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base = palaverly::base;
  namespace chat = palaverly::chat;
  const std::string user = "fuzz";
  const auto incoming = chat::readClientFrame(palaverly::fuzz::asText(data, size), user);
  if (const auto* typing = std::get_if<chat::TypingSignal>(&incoming)) {
    check(!typing->room.empty() && !chat::roomNameProblem(typing->room), "a typing signal names a room the rule refuses");
    return 0;
  }
  const auto* message = std::get_if<chat::Message>(&incoming);
  if (!message) return 0;
  check(message->user == user, "the page chose its sender");
  check(message->kind.empty(), "the page chose the kind");
  check(!message->text.empty() || !message->imageUrl.empty(), "an empty message was accepted");
  check(base::isValidUtf8(message->text) && base::isValidUtf8(message->to) && base::isValidUtf8(message->room),
        "decoded text is not UTF-8");

  const std::string encoded = chat::encodeMessage(*message);
  check(base::isValidUtf8(encoded), "frame sent to pages is not UTF-8");
  check(encoded.find_first_of("<>&\r\n") == std::string::npos, "frame carries raw markup or a line feed");
  auto reparsed = base::JsonDocument::parse(encoded, base::JsonExtent::wholeText);
  check(reparsed.ok(), "frame sent to pages is not JSON");

  // However the text is made, the log gets one message line: the rest cannot parse as one.
  std::string line = chat::formatLogLine(*message);
  check(!line.empty() && line.back() == '\n', "log line without its line feed");
  line.pop_back();
  std::string_view rest = line;
  auto first = chat::parseLogLine(palaverly::fuzz::takeLine(rest));
  check(first && first->user == user, "the log line does not read back under its sender");
  while (!rest.empty()) {
    check(!chat::parseLogLine(palaverly::fuzz::takeLine(rest)), "a text planted a message line in the log");
  }
  return 0;
}
