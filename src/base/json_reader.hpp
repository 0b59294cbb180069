#pragma once
// JSON input by the system's lenient decoding rules:
//  - a key matches a field by its exact name or, failing that, without regard to letter case;
//  - keys that match no field are ignored, null leaves a field as it was;
//  - a value of the wrong kind fails the whole decode;
//  - when a key occurs twice, the later value wins (members are kept in document order);
//  - invalid UTF-8 and lone surrogate escapes in strings become U+FFFD.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace palaverly::base {

// Deepest nesting accepted. The parser recurses once per level (some 80 bytes of stack each when
// optimized, 500 with the sanitizers), and it runs on pool threads that also carry a session's
// calls, so the limit keeps the worst document well inside a thread's stack.
inline constexpr std::size_t kJsonMaxDepth = 1000;

enum class JsonKind : std::uint8_t { null, boolean, number, string, array, object };

// How much of the input is one JSON value.
enum class JsonExtent : std::uint8_t {
  wholeText,   // exactly one value with only white space around it (a WebSocket message)
  firstValue,  // the first value; whatever follows it is ignored (an HTTP request body)
};

// What becomes of string bytes that are not UTF-8.
enum class JsonStrings : std::uint8_t {
  validUtf8,  // each such byte becomes U+FFFD
  asSent,     // kept as they are, for a text that arrives in pieces split inside a character
              // and is made valid once whole
};

class JsonDocument;

// A read-only handle on one value of a JsonDocument; valid while the document lives.
class JsonView {
 public:
  JsonKind kind() const;
  bool isNull() const { return kind() == JsonKind::null; }
  // Valid UTF-8 text of a string value (unless parsed with JsonStrings::asSent); empty for
  // other kinds.
  std::string_view string() const;
  // The number's text as written in the input; empty for other kinds.
  std::string_view numberText() const;
  bool boolean() const;

  // Array elements, or object members in document order (repeated keys included).
  std::size_t size() const;
  JsonView element(std::size_t index) const;
  std::string_view memberName(std::size_t index) const;
  JsonView memberValue(std::size_t index) const;

 private:
  friend class JsonDocument;
  JsonView(const JsonDocument* doc, std::uint32_t node) : doc_(doc), node_(node) {}
  const JsonDocument* doc_;
  std::uint32_t node_;
};

class JsonDocument {
 public:
  // Parses `input`; fails when it is not JSON (or, for wholeText, not exactly one value).
  static Result<JsonDocument> parse(std::string_view input, JsonExtent extent,
                                    JsonStrings strings = JsonStrings::validUtf8);

  JsonView root() const { return JsonView(this, 0); }

  // Flat storage: nesting depth costs no recursion anywhere. Values are kept in document order;
  // texts live in strings_, and each array or object lists its values' nodes in children_.
  struct Node {
    std::uint32_t offset = 0;      // text in strings_, or the first of its entries in children_
    std::uint32_t length = 0;      // text length, or number of elements or members
    std::uint32_t nameOffset = 0;  // member name in strings_, when the value is a member
    std::uint32_t nameLength = 0;
    JsonKind kind = JsonKind::null;
    bool boolean = false;
  };

 private:
  friend class JsonView;
  // nullptr for a view past the end of a container, which reads as null.
  const Node* nodeAt(std::uint32_t index) const {
    return index < nodes_.size() ? &nodes_[index] : nullptr;
  }

  std::vector<Node> nodes_;
  std::string strings_;
  std::vector<std::uint32_t> children_;
};

// True when a member name selects the field `fieldName`: the exact name, or the same name
// under Unicode simple case folding.
bool jsonKeyMatches(std::string_view memberName, std::string_view fieldName);

// One text field of a record: its JSON name and where its value goes.
struct JsonTextField {
  std::string_view name;
  std::string* target;
};

// Decodes an object, or null, whose selected members are all texts. Null leaves the fields
// as they are. Fails when the value is neither object nor null, or when a member that
// selects a field holds anything but a string or null; the fields decoded before it keep
// their new values then.
Result<void> decodeTextFields(JsonView value, std::span<const JsonTextField> fields);

}  // namespace palaverly::base
