/*
 * Turns JSON text into a flat tree that owns its texts, and reads it back through views that hold
 * a node index. JsonDocument::parse runs the boost parser over the input, or over a same-length
 * copy made by InputRewrite. TreeBuilder turns the parser's events into nodes, one text buffer and
 * lists of children, which are moved into the document at the end. JsonView looks nodes up by
 * index and answers a wrong kind or an index past the end with an empty, false or null value.
 * decodeTextFields walks an object through such a view and fills the caller's strings.
 */
#include "base/json_reader.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <exception>
#include <limits>

#include "base/unicode.hpp"

namespace palaverly::base {
namespace {

using Node = JsonDocument::Node;
using boost::json::error_code;

// Offsets are 32-bit, and a text can grow to three times its input (U+FFFD for each byte).
constexpr std::size_t kMaxInput = std::size_t{1} << 30;
// Lies above each index that nodes_ can reach under kMaxInput, so it can stand both for "no
// container is open" in TreeBuilder and for an absent value in a JsonView.
constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The code unit of a \uXXXX escape whose hex digits start at `at`, or -1.
int escapedUnit(std::string_view text, std::size_t at) {
  // Too little text gives -1, as a bad hex digit does. -1 lies in neither surrogate range, so the
  // result can go straight into the tests below.
  if (at + 4 > text.size()) return -1;
  int unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit;
    if (isDigit(c)) digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A cheap look for "\uD" anywhere, so that text without surrogate escapes is parsed in place.
bool mayHoldSurrogateEscape(std::string_view text) {
  for (std::size_t at = text.find('\\'); at != std::string_view::npos;
       at = text.find('\\', at + 1)) {
    // This may also hit an escaped backslash followed by "ud", which costs no more than a scan:
    // InputRewrite steps over whole escapes and then finds nothing to change.
    if (at + 2 < text.size() && text[at + 1] == 'u' && (text[at + 2] | 0x20) == 'd') return true;
  }
  return false;
}

// The parser refuses two things that are valid here: surrogate escapes that do not form a pair
// (read as U+FFFD, one escape at a time) and exponents too large for an int. This rewrites
// them in a copy of the input, at the same length, so offsets into either text agree.
class InputRewrite {
 public:
  InputRewrite(std::string_view input, bool clampExponents)
      : input_(input), clampExponents_(clampExponents) {}

  // The rewritten text, or nullopt when nothing needed rewriting.
  std::optional<std::string> run() {
    // Escapes count only inside a string and exponents only outside, so a quoted "1e99999999999"
    // keeps its digits.
    bool inString = false;
    std::size_t i = 0;
    while (i < input_.size()) {
      const char c = input_[i];
      if (inString) {
        if (c == '"') inString = false;
        if (c == '\\') {
          // Stepping over the escape keeps an escaped quote from ending the string. The new
          // position may lie past the end of the input, which ends the loop.
          i = afterEscape(i);
          continue;
        }
      } else if (c == '"') {
        inString = true;
      } else if (clampExponents_ && (c == 'e' || c == 'E') && i > 0 && isDigit(input_[i - 1])) {
        i = afterExponent(i + 1);
        continue;
      }
      ++i;
    }
    return std::move(output_);
  }

 private:
  std::size_t afterEscape(std::size_t at) {
    if (at + 1 >= input_.size() || input_[at + 1] != 'u') return at + 2;
    const int unit = escapedUnit(input_, at + 2);
    // Also taken for -1: a malformed escape is left for the parser to reject.
    if (unit < 0xD800 || unit > 0xDFFF) return at + 2;
    if (isHighSurrogate(unit) && input_.substr(at + 6, 2) == "\\u" &&
        isLowSurrogate(escapedUnit(input_, at + 8)))
      return at + 12;
    replace(at, "\\ufffd");
    return at + 6;
  }

  // Only the exponent's value overflows in the parser; its text is kept from the input.
  std::size_t afterExponent(std::size_t at) {
    if (at < input_.size() && (input_[at] == '+' || input_[at] == '-')) ++at;
    const std::size_t digits = at;
    while (at < input_.size() && input_[at] == '0') ++at;
    const std::size_t significant = at;
    while (at < input_.size() && isDigit(input_[at])) ++at;
    // Nine digits past the leading zeros still fit an int. With more, the entire run becomes
    // zeros: 1e+0012345678901 has eleven and is parsed as 1e+0000000000000, whose value number()
    // does not use.
    if (at - significant > 9) replace(digits, std::string(at - digits, '0'));
    return at;
  }

  void replace(std::size_t at, std::string_view text) {
    // The copy is made at the first replacement, so an input that needs none is not copied and
    // run() returns nullopt.
    if (!output_) output_.emplace(input_);
    output_->replace(at, text.size(), text);
  }

  std::string_view input_;
  bool clampExponents_;
  std::optional<std::string> output_;
};

// Receives the parser's events in document order and lays the values out flat. The snake_case
// names (max_*_size, on_*) are the ones boost::json::basic_parser requires of its handler.
class TreeBuilder {
 public:
  // Lifts the parser's own size limits; lengths are bounded by kMaxInput, which parse() checks.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  // `parsed` is what the parser reads: `input`, or a copy rewritten at the same length.
  TreeBuilder(std::string_view input, std::string_view parsed, JsonStrings strings)
      : input_(input), parsed_(parsed), keepBytes_(strings == JsonStrings::asSent) {
    // A guess that makes a small frame cost one allocation per vector.
    const std::size_t nodes = std::min<std::size_t>(input.size() / 8 + 2, 1024);
    nodes_.reserve(nodes);
    children_.reserve(nodes);
    open_.reserve(std::min<std::size_t>(nodes, 64));
    // Decoded texts and numbers take no more room than they did in the input, except where invalid
    // bytes grow into U+FFFD; without those this buffer never reallocates.
    strings_.reserve(input.size());
  }

  void moveInto(std::vector<Node>& nodes, std::string& strings,
                std::vector<std::uint32_t>& children) {
    nodes = std::move(nodes_);
    strings = std::move(strings_);
    children = std::move(children_);
  }

  // Returning true tells the parser to go on. No handler here stops it, so syntax errors come from
  // the parser itself.
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return open(JsonKind::array); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) { return open(JsonKind::object); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_string_part(boost::json::string_view part, std::size_t, error_code&) {
    textPart(part);
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t, error_code&) {
    const Text text = endText(part);
    Node& node = add(JsonKind::string);
    node.offset = text.offset;
    node.length = text.length;
    return true;
  }
  bool on_key_part(boost::json::string_view part, std::size_t, error_code&) {
    textPart(part);
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, error_code&) {
    // Held until add() makes the node of the member's value, which carries the name.
    pendingName_ = endText(part);
    return true;
  }
  bool on_number_part(boost::json::string_view part, error_code&) {
    // The start is enough, because the parser reads one contiguous buffer and number() measures
    // from here to the end of the last part.
    if (!numberStart_) numberStart_ = part.data();
    return true;
  }
  // The converted value is dropped and the text kept, so digits beyond the precision of a double
  // survive.
  bool on_int64(std::int64_t, boost::json::string_view last, error_code&) { return number(last); }
  bool on_uint64(std::uint64_t, boost::json::string_view last, error_code&) {
    return number(last);
  }
  bool on_double(double, boost::json::string_view last, error_code&) { return number(last); }
  bool on_bool(bool value, error_code&) {
    add(JsonKind::boolean).boolean = value;
    return true;
  }
  bool on_null(error_code&) {
    add(JsonKind::null);
    return true;
  }
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }

 private:
  struct Text {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };

  // Appends a node, gives it the waiting member name and clears that name, so the elements of an
  // array do not inherit the array's. The root is not entered on open_ and is node 0, as
  // JsonDocument::root() expects. The returned reference holds only until the next add(), which
  // may move nodes_.
  Node& add(JsonKind kind) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    Node& node = nodes_.emplace_back();
    node.kind = kind;
    node.nameOffset = pendingName_.offset;
    node.nameLength = pendingName_.length;
    pendingName_ = {};
    if (container_ != kNoNode) open_.push_back(index);
    return node;
  }

  // While a container is open, its node's offset marks where its values start on open_, and
  // its length holds the container it sits in.
  bool open(JsonKind kind) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    Node& node = add(kind);
    // Taken after add() has put this node on open_ as a value of its parent, so the container's
    // own values start just behind it.
    node.offset = static_cast<std::uint32_t>(open_.size());
    node.length = container_;
    container_ = index;
    return true;
  }

  // Moves the container's values from the end of open_ to children_ as one block and makes the
  // parent current again. For [1,[2,3]] the outer array is node 0, the inner one node 2, and the
  // numbers are nodes 1, 3 and 4. Closing the inner array takes 3 and 4 off open_ (1 2 3 4) and
  // gives it offset 0, length 2; closing the outer one appends 1 and 2, at offset 2, length 2.
  bool close() {
    Node& node = nodes_[container_];
    // The start and the parent must be read before the final offset and length overwrite them.
    const std::size_t first = node.offset;
    container_ = node.length;
    node.offset = static_cast<std::uint32_t>(children_.size());
    node.length = static_cast<std::uint32_t>(open_.size() - first);
    children_.insert(children_.end(), open_.begin() + static_cast<std::ptrdiff_t>(first),
                     open_.end());
    open_.resize(first);
    return true;
  }

  void textPart(boost::json::string_view part) {
    if (!inText_) {
      // Set at the first part even if that is empty, so an empty string gets an offset within
      // strings_.
      textStart_ = strings_.size();
      inText_ = true;
    }
    strings_.append(part.data(), part.size());
  }

  // A text may arrive in parts that split a UTF-8 sequence, so it is checked whole.
  Text endText(boost::json::string_view last) {
    textPart(last);
    inText_ = false;
    const std::string_view text = std::string_view(strings_).substr(textStart_);
    if (!keepBytes_ && !isValidUtf8(text)) {
      // A copy is needed because `text` points into strings_, which is cut back and appended to
      // next.
      const std::string raw(text);
      strings_.resize(textStart_);
      appendValidUtf8(strings_, raw);
    }
    return {static_cast<std::uint32_t>(textStart_),
            static_cast<std::uint32_t>(strings_.size() - textStart_)};
  }

  bool number(boost::json::string_view last) {
    const char* begin = numberStart_ ? numberStart_ : last.data();
    numberStart_ = nullptr;
    const auto offset = static_cast<std::size_t>(begin - parsed_.data());
    const auto length = static_cast<std::size_t>(last.data() + last.size() - begin);
    const std::size_t start = strings_.size();
    // The offset is measured in the parsed text but the bytes come from the input, so an exponent
    // zeroed by InputRewrite is stored as it was written.
    strings_.append(input_.substr(offset, length));
    Node& node = add(JsonKind::number);
    node.offset = static_cast<std::uint32_t>(start);
    node.length = static_cast<std::uint32_t>(length);
    return true;
  }

  std::string_view input_;
  std::string_view parsed_;
  bool keepBytes_;
  std::vector<Node> nodes_;
  std::string strings_;
  std::vector<std::uint32_t> children_;
  std::vector<std::uint32_t> open_;  // values of the open containers, innermost last
  std::uint32_t container_ = kNoNode;
  Text pendingName_;
  std::size_t textStart_ = 0;
  bool inText_ = false;
  const char* numberStart_ = nullptr;
};

bool onlyJsonSpace(std::string_view text) {
  return std::all_of(text.begin(), text.end(), isJsonSpace);
}

}  // namespace

Result<JsonDocument> JsonDocument::parse(std::string_view input, JsonExtent extent, JsonStrings strings) {
  if (input.size() > kMaxInput) return failure("JSON text of more than " + std::to_string(kMaxInput) + " bytes");
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  // Bad bytes must get through the parser for endText() to replace or keep them.
  options.allow_invalid_utf8 = true;

  const auto attempt = [&](std::string_view parsed, error_code& ec) -> Result<JsonDocument> {
    boost::json::basic_parser<TreeBuilder> parser(options, input, parsed, strings);
    // `false` says that no more text follows. The text goes in whole, which number() relies on
    // when it measures across parts.
    const std::size_t used = parser.write_some(false, parsed.data(), parsed.size(), ec);
    if (ec) return failure("invalid JSON: " + ec.message());
    if (!parser.done()) return failure("invalid JSON: the text ends inside a value");
    if (extent == JsonExtent::wholeText && !onlyJsonSpace(parsed.substr(used))) {
      return failure("invalid JSON: text after the value");
    }
    JsonDocument doc;
    parser.handler().moveInto(doc.nodes_, doc.strings_, doc.children_);
    return doc;
  };

  try {
    error_code ec;
    std::optional<std::string> rewritten;
    if (mayHoldSurrogateEscape(input)) rewritten = InputRewrite(input, false).run();
    auto doc = attempt(rewritten ? std::string_view(*rewritten) : input, ec);
    if (doc || ec != boost::json::error::exponent_overflow) return doc;
    // Starts again from the input, so this one run rewrites surrogate escapes as well as
    // exponents.
    rewritten = InputRewrite(input, true).run();
    if (!rewritten) return doc;
    return attempt(*rewritten, ec);
  } catch (const std::exception&) {
    return failure("out of memory for the JSON tree");
  }
}

JsonKind JsonView::kind() const {
  // The lookup gives nullptr for kNoNode, so a view on an absent value reads as null.
  const auto* node = doc_->nodeAt(node_);
  return node ? node->kind : JsonKind::null;
}

std::string_view JsonView::string() const {
  const auto* node = doc_->nodeAt(node_);
  if (!node || node->kind != JsonKind::string) return {};
  return std::string_view(doc_->strings_).substr(node->offset, node->length);
}

std::string_view JsonView::numberText() const {
  const auto* node = doc_->nodeAt(node_);
  if (!node || node->kind != JsonKind::number) return {};
  return std::string_view(doc_->strings_).substr(node->offset, node->length);
}

bool JsonView::boolean() const {
  const auto* node = doc_->nodeAt(node_);
  return node && node->kind == JsonKind::boolean && node->boolean;
}

std::size_t JsonView::size() const {
  const auto* node = doc_->nodeAt(node_);
  // The kind is checked because in strings and numbers the length counts bytes of text.
  if (!node || (node->kind != JsonKind::array && node->kind != JsonKind::object)) return 0;
  return node->length;
}

JsonView JsonView::element(std::size_t index) const {
  // size() is 0 for anything but an array or object, so this test also guards the lookups below.
  if (index >= size()) return JsonView(doc_, kNoNode);
  return JsonView(doc_, doc_->children_[doc_->nodes_[node_].offset + index]);
}

std::string_view JsonView::memberName(std::size_t index) const {
  if (kind() != JsonKind::object || index >= size()) return {};
  // A member's name is kept on the node of its value, not on the object.
  const Node& member = doc_->nodes_[doc_->children_[doc_->nodes_[node_].offset + index]];
  return std::string_view(doc_->strings_).substr(member.nameOffset, member.nameLength);
}

JsonView JsonView::memberValue(std::size_t index) const {
  if (kind() != JsonKind::object) return JsonView(doc_, kNoNode);
  return element(index);
}

// Walks the names with separate positions, since letters that fold alike can differ in byte
// length: the Kelvin sign takes three bytes and k takes one, yet "key" spelled with that sign
// matches "key".
bool jsonKeyMatches(std::string_view memberName, std::string_view fieldName) {
  if (memberName == fieldName) return true;
  const auto fold = [](char32_t rune) {
    return u_foldCase(static_cast<UChar32>(rune), U_FOLD_CASE_DEFAULT);
  };
  const auto foldAscii = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
  std::size_t i = 0, j = 0;
  while (i < memberName.size() && j < fieldName.size()) {
    const auto a = static_cast<unsigned char>(memberName[i]);
    const auto b = static_cast<unsigned char>(fieldName[j]);
    if (a < 0x80 && b < 0x80) {
      if (foldAscii(a) != foldAscii(b)) return false;
      ++i;
      ++j;
      continue;
    }
    // Non-ASCII letters can fold to ASCII ones: U+017F to s, the Kelvin sign to k.
    const DecodedRune left = decodeRune(memberName.substr(i));
    const DecodedRune right = decodeRune(fieldName.substr(j));
    if (fold(left.rune) != fold(right.rune)) return false;
    i += left.size;
    j += right.size;
  }
  // Both names must be used up, or "ke" would match "key".
  return i == memberName.size() && j == fieldName.size();
}

namespace {

// Searches twice so that an exact name wins over a case-folded one wherever it stands: with the
// fields "ID" and "id", the member "id" selects the second.
const JsonTextField* selectField(std::string_view memberName,
                                 std::span<const JsonTextField> fields) {
  for (const JsonTextField& field : fields)
    if (field.name == memberName) return &field;
  for (const JsonTextField& field : fields)
    if (jsonKeyMatches(memberName, field.name)) return &field;
  return nullptr;
}

}  // namespace

Result<void> decodeTextFields(JsonView value, std::span<const JsonTextField> fields) {
  if (value.kind() == JsonKind::null) return {};
  if (value.kind() != JsonKind::object) return failure("a JSON object was expected");
  for (std::size_t i = 0; i < value.size(); ++i) {
    const JsonTextField* field = selectField(value.memberName(i), fields);
    if (!field) continue;
    const JsonView member = value.memberValue(i);
    // A null does not undo an earlier duplicate: after {"a":"x","a":null} the field still holds x.
    if (member.kind() == JsonKind::null) continue;
    if (member.kind() != JsonKind::string) return failure("the JSON member " + std::string(field->name) + " is not a string");
    // A field without a target has had its kind checked above, but its text is dropped.
    if (field->target) field->target->assign(member.string());
  }
  return {};
}

}  // namespace palaverly::base
