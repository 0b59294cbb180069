// One message's lines in the chat log, written and read: its fields, its room's marker and the
// continuation lines of its text.
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "chat/chat_log.hpp"

namespace palaverly::chat {

namespace {

// A shorter line is never a message, whatever its brackets.
constexpr std::size_t kShortestLogLine = 24;

constexpr std::string_view kRoomMarker = "[room: ";

// A line feed inside a field is followed by a blank: a line that starts with a blank never parses.
void appendLogField(std::string& out, std::string_view field) {
  for (std::size_t at = field.find('\n'); at != std::string_view::npos; at = field.find('\n')) {
    out.append(field.substr(0, at + 1));
    out += ' ';
    field.remove_prefix(at + 1);
  }
  out.append(field);
}

// The text's line breaks as continuation lines: a line feed goes on with a blank, a carriage
// return becomes a line feed that goes on with a tab, so that `cat` never shows a line that is
// not one and every break comes back as it was.
void appendLogText(std::string& out, std::string_view text) {
  for (;;) {
    const std::size_t at = text.find_first_of("\n\r");
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out += '\n';
    out += text[at] == '\n' ? ' ' : '\t';
    text.remove_prefix(at + 1);
  }
  out.append(text);
}

// Whether a text, or what follows a marker, starts with backslashes and then the marker: such a
// text carries one backslash more in the log than it has.
bool startsLikeMarker(std::string_view text) {
  const std::size_t slashes = text.find_first_not_of('\\');
  return slashes != std::string_view::npos && text.substr(slashes).starts_with(kRoomMarker);
}

void appendRoomMarker(std::string& out, std::string_view room) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += kRoomMarker;
  for (const char c : room) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == ']') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += "] ";
}

// Where the marker's name ends in `rest` (the bytes after "[room: "): at the first "] " that no
// backslash escapes; npos when there is none.
std::size_t roomMarkerEnd(std::string_view rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\\') {
      ++i;
    } else if (rest[i] == ']' && i + 1 < rest.size() && rest[i + 1] == ' ') {
      return i;
    }
  }
  return std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string formatLogLine(const Message& message) {
  std::string line;
  line.reserve(message.timestamp.size() + message.user.size() + message.text.size() + message.imageUrl.size() +
               message.room.size() + 32);
  line += '[';
  line += message.timestamp;
  line += "] [";
  appendLogField(line, message.user);
  line += "] ";
  if (!message.room.empty() && message.room != "group") appendRoomMarker(line, message.room);
  if (startsLikeMarker(message.text)) line += '\\';
  appendLogText(line, message.text);
  if (!message.imageUrl.empty()) {
    line += " [image: ";
    appendLogField(line, message.imageUrl);
    line += ']';
  }
  line += '\n';
  return line;
}

std::optional<LogLineFields> logLineFields(std::string_view line) {
  if (line.size() < kShortestLogLine || line.front() != '[') return std::nullopt;
  const std::size_t timestampEnd = line.find("] [", 1);
  if (timestampEnd == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(timestampEnd + 3);
  const std::size_t userEnd = rest.find("] ");
  if (userEnd == std::string_view::npos) return std::nullopt;
  LogLineFields fields{line.substr(1, timestampEnd - 1), rest.substr(0, userEnd), {}, rest.substr(userEnd + 2)};
  if (fields.text.starts_with(kRoomMarker)) {
    const std::string_view named = fields.text.substr(kRoomMarker.size());
    if (const std::size_t nameEnd = roomMarkerEnd(named); nameEnd != std::string_view::npos) {
      fields.room = named.substr(0, nameEnd);
      fields.text = named.substr(nameEnd + 2);
    }
  }
  if (fields.text.starts_with('\\') && startsLikeMarker(fields.text)) fields.text.remove_prefix(1);
  return fields;
}

std::string roomOf(const LogLineFields& fields) {
  if (fields.room.empty()) return {};
  std::string room;
  room.reserve(fields.room.size());
  const std::string_view named = fields.room;
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (named[i] != '\\' || i + 1 >= named.size()) {
      room += named[i];
    } else if (named[i + 1] == 'x' && i + 3 < named.size() && hexValue(named[i + 2]) >= 0 &&
               hexValue(named[i + 3]) >= 0) {
      room += static_cast<char>(hexValue(named[i + 2]) * 16 + hexValue(named[i + 3]));
      i += 3;
    } else {
      room += named[++i];
    }
  }
  return room;
}

std::optional<Message> parseLogLine(std::string_view line) {
  const auto fields = logLineFields(line);
  if (!fields) return std::nullopt;
  Message message;
  message.timestamp = fields->timestamp;
  message.user = fields->user;
  message.text = fields->text;
  message.room = roomOf(*fields);
  return message;
}

void appendContinuation(std::string& text, std::string_view line) {
  if (line.empty()) return;
  text += line.front() == '\t' ? '\r' : '\n';
  text.append(line.substr(1));
}

}  // namespace palaverly::chat
