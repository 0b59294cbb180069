// Request bodies of the send API and the pad, and the JSON reader under them.
#include <array>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/unicode.hpp"
#include "fuzz_check.hpp"

namespace base = palaverly::base;
using palaverly::fuzz::check;

namespace {

// Every value and member name of the document, without recursion.
void visitAll(base::JsonView root) {
  // Views still to be visited wait here, so deep nesting costs heap rather than call stack.
  // Children come off last first, which does not matter because each check looks at one value
  // alone.
  std::vector<base::JsonView> pending{root};
  while (!pending.empty()) {
    const base::JsonView value = pending.back();
    pending.pop_back();
    // Asked of every value whatever its kind, so the text returned for a number or an object has
    // to be valid UTF-8 too.
    check(base::isValidUtf8(value.string()), "a string value is not UTF-8");
    if (value.kind() == base::JsonKind::number) check(!value.numberText().empty(), "a number without text");
    const bool isObject = value.kind() == base::JsonKind::object;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (isObject) check(base::isValidUtf8(value.memberName(i)), "a member name is not UTF-8");
      pending.push_back(isObject ? value.memberValue(i) : value.element(i));
    }
    // Past the end reads as null rather than out of bounds.
    check(value.element(value.size()).isNull(), "an element past the end is not null");
  }
}

// Decodes one root against two field sets, each pairing a member name with the local string that
// receives it. The strings are checked only after a successful decode, so a refused body ends
// quietly.
void decodeLikeTheHandlers(base::JsonView root) {
  std::string from, to, room, text, key, value, author;
  const std::array<base::JsonTextField, 4> send{
      {{"from", &from}, {"to", &to}, {"room", &room}, {"text", &text}}};
  const std::array<base::JsonTextField, 3> pad{{{"key", &key}, {"value", &value}, {"author", &author}}};
  if (base::decodeTextFields(root, send)) {
    check(base::isValidUtf8(from) && base::isValidUtf8(text), "a decoded field is not UTF-8");
  }
  if (base::decodeTextFields(root, pad)) check(base::isValidUtf8(key), "a decoded key is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = palaverly::fuzz::asText(data, size);
  auto body = base::JsonDocument::parse(input, base::JsonExtent::firstValue);
  auto whole = base::JsonDocument::parse(input, base::JsonExtent::wholeText);
  // The implication runs one way: a successful whole parse demands a first value, while a first
  // value may parse though the whole text does not.
  check(!whole || body, "a whole document whose first value does not parse");
  if (body) {
    visitAll(body->root());
    decodeLikeTheHandlers(body->root());
  }
  return 0;
}
