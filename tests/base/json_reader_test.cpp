/*
 * Feeds JSON texts to JsonDocument::parse and checks what JsonView and decodeTextFields make of
 * them. The two decode tables go through decodeFrame, which parses a text and fills two string
 * fields; a further table lists texts that must not parse at all. The remaining tests walk the
 * views directly and cover number text, member order, wrong-kind access, nesting depth and name
 * matching.
 */
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace palaverly::base {
namespace {

// `whole` allows only JSON white space after the value, while `first` stops at the end of the
// first value and ignores what follows, even broken text.
constexpr auto whole = JsonExtent::wholeText;
constexpr auto first = JsonExtent::firstValue;

// What a client frame decodes to; fields start as "-" so that untouched ones show.
struct Decoded {
  bool ok = false;
  std::string text = "-";
  std::string to = "-";
};

Decoded decodeFrame(std::string_view input, JsonExtent extent) {
  Decoded result;
  const auto doc = JsonDocument::parse(input, extent);
  // A text that does not parse and a field of the wrong kind both end as ok == false; the tables
  // do not tell them apart.
  if (!doc) return result;
  const std::array<JsonTextField, 2> fields{{{"text", &result.text}, {"to", &result.to}}};
  result.ok = decodeTextFields(doc->root(), fields).ok();
  return result;
}

struct DecodeCase {
  std::string name;
  std::string input;
  JsonExtent extent;
  bool ok;
  // The default "-" means that the field must stay untouched, since decodeFrame starts both fields
  // with it.
  std::string text = "-";
  std::string to = "-";
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTextFields : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTextFields, Decodes) {
  const DecodeCase& c = GetParam();
  const Decoded got = decodeFrame(c.input, c.extent);
  ASSERT_EQ(got.ok, c.ok);
  // After a failure the fields are not compared: an earlier member may already have been stored,
  // as "a" could be in BooleanInAField.
  if (!c.ok) return;
  EXPECT_EQ(got.text, c.text);
  EXPECT_EQ(got.to, c.to);
}

std::string caseName(const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; }

// Members apply in document order and the last non-null one wins, whichever way its name is cased:
// "1", "2", "3" ends as "3", but "a" followed by null stays "a". Null at the top counts as an
// object without members, while other kinds that are not objects fail. Unknown members need only
// be valid JSON, so numbers beyond the range of a double do not matter.
INSTANTIATE_TEST_SUITE_P(
    Members, DecodeTextFields,
    testing::Values(
        DecodeCase{"Both", R"({"text":"hi","to":"bob"})", whole, true, "hi", "bob"},
        DecodeCase{"Empty", R"({})", whole, true},
        DecodeCase{"LaterRepeatWins", R"({"text":"1","TEXT":"2","text":"3"})", whole, true, "3"},
        DecodeCase{"LaterFoldedRepeatWins", R"({"text":"1","Text":"2"})", whole, true, "2"},
        DecodeCase{"FoldedNames", R"({"TEXT":"a","tO":"b"})", whole, true, "a", "b"},
        DecodeCase{"NullLeavesTheField", R"({"text":null,"to":"b"})", whole, true, "-", "b"},
        DecodeCase{"NullAfterAValueKeepsIt", R"({"text":"a","text":null})", whole, true, "a"},
        DecodeCase{"NumberInAField", R"({"text":1})", whole, false},
        DecodeCase{"BooleanInAField", R"({"text":"a","to":false})", whole, false},
        DecodeCase{"ObjectInAField", R"({"text":{"a":"b"}})", whole, false},
        DecodeCase{"ArrayInAFoldedField", R"({"TO":["b"]})", whole, false},
        DecodeCase{"UnknownMembersOfAnyKind",
                   R"({"x":{"y":[1,{"z":"w"}],"t":true},"text":"a","n":null,"big":1e999,)"
                   R"("long":1234567890123456789012345678901234567890,"huge":1e2147483648})",
                   whole, true, "a"},
        DecodeCase{"SimilarNamesAreOtherMembers", R"({"texts":"a","tex":"b","t_o":"c"})", whole,
                   true},
        DecodeCase{"NullAtTop", "null", whole, true},
        DecodeCase{"ArrayAtTop", R"([{"text":"a"}])", whole, false},
        DecodeCase{"StringAtTop", R"("text")", whole, false},
        DecodeCase{"NumberAtTop", "1", whole, false},
        DecodeCase{"JsonWhiteSpaceAround", " \t\r\n{\"text\":\"a\"} \t\r\n", whole, true, "a"},
        DecodeCase{"OtherWhiteSpaceAround", "\f{\"text\":\"a\"}", whole, false},
        DecodeCase{"NoBreakSpaceAfter", "{\"text\":\"a\"}\u00A0", whole, false},
        DecodeCase{"EmptyWhole", "", whole, false},
        DecodeCase{"EmptyFirst", "", first, false},
        DecodeCase{"OnlySpaceWhole", " \r\n\t", whole, false},
        DecodeCase{"OnlySpaceFirst", " \r\n\t", first, false},
        DecodeCase{"GarbageAfterWhole", R"({"text":"a"} hello)", whole, false},
        DecodeCase{"GarbageAfterFirst", R"({"text":"a"} hello)", first, true, "a"},
        DecodeCase{"SecondValueWhole", R"({"text":"a"}{"text":"b"})", whole, false},
        DecodeCase{"SecondValueFirst", R"({"text":"a"}{"text":"b"})", first, true, "a"},
        DecodeCase{"BrokenSecondValueFirst", "{\"text\":\"a\"}\n{\"te", first, true, "a"},
        DecodeCase{"SurrogateInGarbageFirst", R"({"text":"a"} "\ud800)", first, true, "a"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Strings, DecodeTextFields,
    testing::Values(
        DecodeCase{"Escapes", R"({"text":"\"\\\/\b\f\n\r\t\u00e9\u20AC"})", whole, true,
                   "\"\\/\b\f\n\r\t\u00e9\u20AC"},
        DecodeCase{"EscapedNul", R"({"text":"a\u0000b"})", whole, true, std::string("a\0b", 3)},
        DecodeCase{"SurrogatePair", R"({"text":"\ud83d\ude00\uDBFF\uDFFF"})", whole, true,
                   "\U0001F600\U0010FFFF"},
        DecodeCase{"LoneHighSurrogate", R"({"text":"\ud800"})", whole, true, "\uFFFD"},
        DecodeCase{"LoneLowSurrogate", R"({"text":"\udc00x"})", whole, true, "\uFFFDx"},
        DecodeCase{"HighSurrogateThenText", R"({"text":"\ud800A"})", whole, true, "\uFFFDA"},
        DecodeCase{"HighSurrogateThenOtherEscape", R"({"text":"\ud800\u0041"})", whole, true,
                   "\uFFFDA"},
        DecodeCase{"TwoHighsThenALow", R"({"text":"\ud800\ud800\udc00"})", whole, true,
                   "\uFFFD\U00010000"},
        DecodeCase{"LowThenHigh", R"({"text":"\udc00\ud800"})", whole, true, "\uFFFD\uFFFD"},
        DecodeCase{"HighAtTheEnd", R"({"text":"a\uDBFF"})", whole, true, "a\uFFFD"},
        DecodeCase{"EscapedBackslashBeforeU", R"({"text":"\\ud800"})", whole, true, "\\ud800"},
        DecodeCase{"SurrogateInAKey", R"({"te\ud800xt":"a","to":"\udfff"})", whole, true, "-",
                   "\uFFFD"},
        DecodeCase{"SurrogateInAnUnknownMember", R"({"x":["\udc00"],"text":"a"})", whole, true,
                   "a"},
        DecodeCase{"InvalidByte", "{\"text\":\"a\xFF" "b\"}", whole, true, "a\uFFFDb"},
        DecodeCase{"TruncatedSequenceThenAscii", "{\"text\":\"\xE2\x82x\"}", whole, true,
                   "\uFFFD\uFFFDx"},
        DecodeCase{"EncodedSurrogateBytes", "{\"text\":\"\xED\xA0\x80\"}", whole, true,
                   "\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"InvalidByteBeforeAnEscape", "{\"text\":\"\xC3\\u00e9\"}", whole, true,
                   "\uFFFD\u00E9"},
        DecodeCase{"InvalidByteInAKey", "{\"\xFFtext\":\"a\",\"t\xC3o\":\"b\"}", whole, true},
        DecodeCase{"ValidMultiByteKept", R"({"text":"héllo wörld 😀"})", whole, true,
                   "héllo wörld 😀"},
        DecodeCase{"ExponentDigitsInAStringKept", R"({"e":1e99999999999,"text":"1e99999999999"})",
                   whole, true, "1e99999999999"}),
    caseName);

// Every one of these must fail cleanly in both extents.
class JsonRejects : public testing::TestWithParam<std::string> {};

TEST_P(JsonRejects, InBothExtents) {
  // `first` forgives only what follows a complete value, and these texts break before one is
  // complete. "1." is not cut back to 1: once a point or an exponent has begun, digits must
  // follow.
  EXPECT_FALSE(JsonDocument::parse(GetParam(), whole));
  EXPECT_FALSE(JsonDocument::parse(GetParam(), first));
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, JsonRejects,
    testing::Values(R"({"text":"a")", R"({"text":"a)", R"({"text":)", "{", "[", R"(")",
                    "{\"text\":\"a\x01\"}", "{\"text\":\"a\nb\"}", "{\"text\":\"a\tb\"}",
                    R"({"text":"a",})", "[1,]", "[,1]", R"({"text":"a"/*c*/})", "// c\n{}",
                    "# c\n{}", "NaN", "Infinity", "-Infinity", "nul", "True", "{'text':'a'}",
                    R"({"text" "a"})", R"({text:"a"})", R"({"text":"\x"})", R"({"text":"\u12"})",
                    R"({"text":"\u12G4"})", "\xEF\xBB\xBF{}", "+1", ".5", "1.", "-", "1e", "1e+",
                    "-x", R"({"a":1,,"b":2})", R"({"a"::1})", "[1 2]", "}", "]",
                    std::string("\0", 1), "\"\\"));

TEST(JsonExtent, FirstValueStopsWhereTheValueEnds) {
  // A number ends where the grammar allows no further character. After a leading 0 no digit may
  // follow, so "01" yields 0 with "1" left over, and "1.5.3" stops before the second point. With
  // `whole` such a rest is an error.
  const std::pair<std::string, std::string> cases[] = {
      {"12", "12"}, {" -3 ", "-3"}, {"01", "0"}, {"1.5.3", "1.5"}, {"123abc", "123"},
  };
  for (const auto& [input, number] : cases) {
    const auto doc = JsonDocument::parse(input, first);
    ASSERT_TRUE(doc) << input;
    EXPECT_EQ(doc->root().numberText(), number) << input;
  }
  EXPECT_FALSE(JsonDocument::parse("01", whole));
  EXPECT_FALSE(JsonDocument::parse("123abc", whole));
  EXPECT_TRUE(JsonDocument::parse("truex", first));
}

TEST(JsonView, WalksAGatewayReply) {
  const auto doc = JsonDocument::parse(
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}]})",
      first);
  ASSERT_TRUE(doc);
  const JsonView root = doc->root();
  ASSERT_EQ(root.kind(), JsonKind::object);
  ASSERT_EQ(root.size(), 2u);
  // Members are reached by position, and the same index serves for name and value: choices is
  // member 1 here, and content is member 1 of the message.
  EXPECT_EQ(root.memberName(1), "choices");
  const JsonView choices = root.memberValue(1);
  ASSERT_EQ(choices.kind(), JsonKind::array);
  ASSERT_EQ(choices.size(), 1u);
  const JsonView choice = choices.element(0);
  EXPECT_EQ(choice.memberValue(0).numberText(), "0");
  const JsonView message = choice.memberValue(1);
  ASSERT_EQ(message.size(), 2u);
  EXPECT_EQ(message.memberName(0), "role");
  EXPECT_EQ(message.memberValue(1).string(), "hi");
}

TEST(JsonView, KeepsEveryMemberInDocumentOrder) {
  const auto doc = JsonDocument::parse(R"({"b":1,"a":2,"b":3,"B":[],"":{}})", whole);
  ASSERT_TRUE(doc);
  const JsonView root = doc->root();
  // Repeated names are not merged: both "b" members stay, and index 2 is the later one with value
  // 3. Choosing between repeats is left to the reader, as decodeTextFields does.
  const std::vector<std::string> expected{"b", "a", "b", "B", ""};
  ASSERT_EQ(root.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(root.memberName(i), expected[i]);
  EXPECT_EQ(root.memberValue(2).numberText(), "3");
  EXPECT_EQ(root.memberValue(3).kind(), JsonKind::array);
  EXPECT_EQ(root.memberValue(4).kind(), JsonKind::object);
}

TEST(JsonView, ValuesOfEveryKind) {
  const auto doc = JsonDocument::parse(
      R"([null,true,false,"s",-0.5E+10,123456789012345678901234567890,1e999,1e2147483648,[],{}])",
      whole);
  ASSERT_TRUE(doc);
  const JsonView root = doc->root();
  ASSERT_EQ(root.size(), 10u);
  EXPECT_TRUE(root.element(0).isNull());
  EXPECT_TRUE(root.element(1).boolean());
  // The kind is checked as well because boolean() also returns false for values that are not
  // booleans.
  EXPECT_EQ(root.element(2).kind(), JsonKind::boolean);
  EXPECT_FALSE(root.element(2).boolean());
  EXPECT_EQ(root.element(3).string(), "s");
  // Numbers are handed out exactly as written, with the capital E, the plus sign and all thirty
  // digits, so nothing is rounded or overflows.
  const char* numbers[] = {"-0.5E+10", "123456789012345678901234567890", "1e999", "1e2147483648"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(root.element(4 + i).kind(), JsonKind::number);
    EXPECT_EQ(root.element(4 + i).numberText(), numbers[i]);
  }
  EXPECT_EQ(root.element(8).size(), 0u);
  EXPECT_EQ(root.element(9).size(), 0u);
}

TEST(JsonView, AccessorsOfTheWrongKindAreEmpty) {
  const auto doc = JsonDocument::parse(R"([1,"s"])", whole);
  ASSERT_TRUE(doc);
  const JsonView root = doc->root();
  EXPECT_TRUE(root.element(2).isNull());
  // An index past the end gives a null view that can be asked again, so a long walk needs no check
  // at each step.
  EXPECT_TRUE(root.element(2).element(0).isNull());
  EXPECT_EQ(root.element(2).size(), 0u);
  EXPECT_EQ(root.memberName(0), "");
  EXPECT_TRUE(root.memberValue(0).isNull());
  EXPECT_EQ(root.string(), "");
  EXPECT_EQ(root.element(0).string(), "");
  EXPECT_EQ(root.element(1).numberText(), "");
  EXPECT_EQ(root.element(0).size(), 0u);
  EXPECT_FALSE(root.element(0).boolean());
}

std::string nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonDepth, TheDeepestAcceptedNestingParsesAndWalks) {
  constexpr int kDepth = static_cast<int>(kJsonMaxDepth);
  // The string inside adds no level: exactly kDepth arrays are accepted.
  const auto arrays = JsonDocument::parse(nested(kDepth, "[", "\"deep\"", "]"), whole);
  ASSERT_TRUE(arrays);
  JsonView view = arrays->root();
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(view.size(), 1u);
    view = view.element(0);
  }
  EXPECT_EQ(view.string(), "deep");

  // The outer object takes one level, so only kDepth - 1 fit inside it. The deep member is
  // unknown, and "text" after it must still be decoded.
  Decoded got = decodeFrame(
      "{\"x\":" + nested(kDepth - 1, "{\"a\":", "1", "}") + ",\"text\":\"a\"}", whole);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.text, "a");
}

TEST(JsonDepth, DeeperFails) {
  constexpr int kDepth = static_cast<int>(kJsonMaxDepth);
  // Arrays and objects share one count: kDepth / 2 + 1 pairs make at least kDepth + 1 levels,
  // though neither kind alone goes that deep. The hundred thousand open brackets must end in a
  // failed parse and not use up the stack.
  const std::string cases[] = {
      nested(kDepth + 1, "[", "", "]"),
      nested(kDepth + 1, "{\"a\":", "1", "}"),
      nested(kDepth / 2 + 1, "[{\"a\":", "1", "}]"),
      nested(100000, "[", "", ""),
  };
  for (const std::string& input : cases) {
    EXPECT_FALSE(JsonDocument::parse(input, whole));
    EXPECT_FALSE(JsonDocument::parse(input, first));
  }
}

struct KeyCase {
  std::string member;
  std::string field;
  bool matches;
};

TEST(JsonKeyMatches, ExactOrSimpleCaseFolding) {
  // Simple folding maps one code point to one other, so ß never equals "ss". Byte lengths may
  // still differ between matching names, as U+212A takes three bytes and k one, so a length check
  // must not reject them early. Both sides need folding: capital and final sigma meet only in the
  // plain small sigma.
  const KeyCase cases[] = {
      {"text", "text", true},
      {"TEXT", "text", true},
      {"Text", "text", true},
      {"IMAGE_URL", "image_url", true},
      {"\u017Ftatus", "status", true},   // LATIN SMALL LETTER LONG S
      {"\u212A", "k", true},             // KELVIN SIGN
      {"\u212A", "K", true},
      {"T\u00C9XT", "t\u00E9xt", true},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2", true},  // final sigma folds to sigma
      {"\u1E9E", "\u00DF", true},                          // capital sharp s
      {"", "", true},
      {"", "text", false},
      {"texts", "text", false},
      {"tex", "text", false},
      {"image-url", "image_url", false},
      {"STRASSE", "stra\u00DFe", false},  // full folding only
      {"\u0130", "i", false},             // Turkic dotted I folds only under full folding
      {"t\u0435xt", "text", false},       // Cyrillic e
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(jsonKeyMatches(c.member, c.field), c.matches) << c.member << " / " << c.field;
  }
}

TEST(DecodeTextFieldsSelection, ExactNameBeforeTheFirstFoldedOne) {
  // "Name" folds to the first field too, but its exact match with the second one takes precedence.
  // "NAME" matches neither exactly and goes to the first field that folds, `lower`. If field order
  // alone decided, both would land in `lower` and `upper` would stay "-".
  const auto doc = JsonDocument::parse(R"({"Name":"exact","NAME":"folded"})", whole);
  ASSERT_TRUE(doc);
  std::string lower = "-", upper = "-";
  const std::array<JsonTextField, 2> fields{{{"name", &lower}, {"Name", &upper}}};
  ASSERT_TRUE(decodeTextFields(doc->root(), fields));
  EXPECT_EQ(upper, "exact");
  EXPECT_EQ(lower, "folded");
}

}  // namespace
}  // namespace palaverly::base
