#include "agents/event_stream.hpp"

#include "base/json_reader.hpp"
#include "base/unicode.hpp"

namespace palaverly::agents {
namespace {

using base::JsonKind;
using base::JsonView;

// The member of an object that selects `name`, null when there is none or the value is no
// object; of repeated keys the later wins, and null leaves what came before.
JsonView member(JsonView object, std::string_view name) {
  JsonView found = object.memberValue(object.size());
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (!base::jsonKeyMatches(object.memberName(i), name)) continue;
    if (JsonView value = object.memberValue(i); !value.isNull()) found = value;
  }
  return found;
}

// The text an error event gives: its "message", or the data itself.
std::string errorText(JsonView error, std::string_view data) {
  if (error.kind() == JsonKind::string) return std::string(error.string());
  JsonView message = member(error, "message");
  if (message.kind() == JsonKind::string) return std::string(message.string());
  return std::string(data);
}

}  // namespace

std::string_view EventStreamReader::wholeCharacters() const {
  // A sequence is cut when one of the last three bytes starts a sequence longer than what
  // follows it; anything else (whole, or invalid in itself) stays for the writer to mend.
  const std::string_view text(text_);
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if (byte < 0x80) break;
    if (byte < 0xC0) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return length > back ? text.substr(0, text.size() - back) : text;
  }
  return text;
}

std::string EventStreamReader::wholeText() const { return base::toValidUtf8(text_); }

base::Result<void> EventStreamReader::fail(std::string reason) {
  failure_ = std::move(reason);
  return base::failure(failure_);
}

base::Result<void> EventStreamReader::feed(std::string_view bytes) {
  if (!failure_.empty()) return base::failure(failure_);
  while (!bytes.empty() && !done_) {
    if (afterCr_ && bytes.front() == '\n') bytes.remove_prefix(1);
    afterCr_ = false;
    const auto end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      line_.append(bytes);
      return {};
    }
    line_.append(bytes.substr(0, end));
    afterCr_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    const std::string line = std::move(line_);
    line_.clear();
    if (auto taken = takeLine(line); !taken) return taken;
  }
  return {};
}

base::Result<void> EventStreamReader::finish() {
  if (!failure_.empty()) return base::failure(failure_);
  if (done_) return {};
  if (!line_.empty()) {
    const std::string line = std::move(line_);
    line_.clear();
    if (auto taken = takeLine(line); !taken) return taken;
  }
  return endEvent();
}

base::Result<void> EventStreamReader::takeLine(std::string_view line) {
  if (line.empty()) return endEvent();
  if (line.front() == ':') return {};  // a comment, often a keep-alive
  const auto colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  // "event", "id" and "retry" say nothing about the text.
  if (name != "data") return {};
  data_.append(value);
  data_ += '\n';
  hasData_ = true;
  return {};
}

base::Result<void> EventStreamReader::endEvent() {
  if (!hasData_) return {};
  std::string data = std::move(data_);
  data_.clear();
  hasData_ = false;
  data.pop_back();
  if (data == "[DONE]") {
    done_ = true;
    return {};
  }
  // A server may cut a character between two pieces: the bytes are joined first.
  auto document = base::JsonDocument::parse(data, base::JsonExtent::wholeText, base::JsonStrings::asSent);
  if (!document) return fail("invalid JSON in an event");
  JsonView root = document->root();
  if (root.kind() != JsonKind::object) return fail("an event that is not an object");
  if (JsonView error = member(root, "error"); !error.isNull()) return fail(errorText(error, data));
  JsonView choices = member(root, "choices");
  if (choices.kind() != JsonKind::array || choices.size() == 0) return {};
  JsonView content = member(member(choices.element(0), "delta"), "content");
  if (content.kind() == JsonKind::string) text_.append(content.string());
  return {};
}

}  // namespace palaverly::agents
