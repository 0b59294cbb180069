/*
 * Checks the JSON output side in two layers: appendJsonString, which appends one quoted and
 * escaped string to a buffer, and JsonWriter, which builds objects and arrays through chained
 * calls. A table of byte strings pins the escaping rules, and a random round trip through
 * JsonDocument shows that the escaped text parses back to what toValidUtf8 gives for the same
 * bytes. The JsonWriter tests compare whole documents, so separators, nesting, key escaping and
 * integers are checked by their exact text.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "base/json_reader.hpp"
#include "base/unicode.hpp"

namespace palaverly::base {
namespace {

struct EscapeCase {
  // Becomes the last part of the test's name, so gtest needs it unique and free of blanks and
  // punctuation.
  std::string name;
  std::string text;
  std::string literal;  // without the quotes around it
};

// gtest finds this by argument-dependent lookup; without it a failure would dump the struct's raw
// bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonStringEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringEscape, WritesTheLiteral) {
  std::string out;
  appendJsonString(out, GetParam().text);
  EXPECT_EQ(out, "\"" + GetParam().literal + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, JsonStringEscape,
    testing::Values(
        EscapeCase{"Empty", "", ""},
        EscapeCase{"Plain", "hello, world", "hello, world"},
        EscapeCase{"QuoteAndBackslash", "a\"b\\c", R"(a\"b\\c)"},
        EscapeCase{"ShortControlEscapes", "\n\r\t\b\f", R"(\n\r\t\b\f)"},
        EscapeCase{"OtherControlsLowerHex", std::string("\x00\x01\x1b\x1f", 4),
                   R"(\u0000\u0001\u001b\u001f)"},
        EscapeCase{"DeleteIsRaw", "a\x7f" "b", "a\x7f" "b"},
        EscapeCase{"HtmlCharacters", "<a href=\"x\">&amp;</a>",
                   R"(\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e)"},
        EscapeCase{"LineAndParagraphSeparators", "a\u2028" "b\u2029" "c",
                   R"(a\u2028b\u2029c)"},
        EscapeCase{"NeighboursOfTheSeparatorsAreRaw", "\u2027\u202a", "\u2027\u202a"},
        EscapeCase{"ValidMultiByteIsRaw", "é€😀\U0010FFFF", "é€😀\U0010FFFF"},
        EscapeCase{"EncodedReplacementCharacterIsRaw", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        EscapeCase{"LoneContinuationByte", "a\x80" "b", R"(a\ufffdb)"},
        EscapeCase{"BytesThatNeverBeginASequence", "\xC0\xC1\xF5\xFF",
                   R"(\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"OverlongTwoBytes", "\xC0\xAF", R"(\ufffd\ufffd)"},
        EscapeCase{"OverlongThreeBytes", "\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},
        EscapeCase{"EncodedSurrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
        EscapeCase{"AboveTheLastCodePoint", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"TruncatedThreeByteThenAscii", "\xE2\x82" "A", R"(\ufffd\ufffdA)"},
        EscapeCase{"TruncatedAtTheEnd", "ok\xF0\x9F\x98", R"(ok\ufffd\ufffd\ufffd)"},
        EscapeCase{"InvalidNextToEscapes", "<\xFF>\n", R"(\u003c\ufffd\u003e\n)"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "x=";
  appendJsonString(out, "y");
  EXPECT_EQ(out, "x=\"y\"");
}

// Whatever bytes go out must read back as the same text, with invalid bytes as U+FFFD.
TEST(JsonString, ArbitraryBytesReadBackAsTheirValidForm) {
  // With a fixed seed, and the remainder taken directly from mt19937, the same texts come up in
  // each run, so a failure can be repeated.
  std::mt19937 random(20250131);
  // Weighted towards the bytes that take a special path.
  const std::string alphabet = std::string("\x00\x1f\"\\<>&\n\x7f" "az", 11) +
                               "\x80\xBF\xC2\xDF\xE0\xE2\xED\xEF\xF0\xF4\xF5\xFF\xA8\xA9";
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 23, so the empty string is tried too.
    std::string text(random() % 24, '\0');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    std::string literal;
    appendJsonString(literal, text);
    const auto doc = JsonDocument::parse(literal, JsonExtent::wholeText);
    // Stops the test here, since doc->root() below needs a parsed document.
    ASSERT_TRUE(doc) << testing::PrintToString(literal);
    EXPECT_EQ(doc->root().string(), toValidUtf8(text)) << testing::PrintToString(text);
  }
}

TEST(JsonWriter, SeparatesMembersAndElementsAtEveryLevel) {
  JsonWriter writer;
  writer.beginObject()
      .key("a").number(1)
      .key("b").beginArray()
          .number(2).string("x").null().boolean(true)
          .beginObject().endObject()
          .beginArray().endArray()
          .beginArray().number(3).beginObject().key("k").null().endObject().endArray()
      .endArray()
      .key("c").beginObject().key("d").boolean(false).key("e").string("").endObject()
      .key("f").null()
      .endObject();
  // A comma stands between siblings only: none before a first element and none between a key and
  // its value. Closing a nested container must bring back the outer state, as in the comma after
  // "]]" before "c".
  EXPECT_EQ(writer.text(), R"({"a":1,"b":[2,"x",null,true,{},[],[3,{"k":null}]],)"
                           R"("c":{"d":false,"e":""},"f":null})");
}

TEST(JsonWriter, TopLevelArrayOfObjects) {
  JsonWriter writer;
  writer.beginArray();
  for (int i = 0; i < 3; ++i) writer.beginObject().key("n").number(i).endObject();
  writer.endArray();
  EXPECT_EQ(writer.take(), R"([{"n":0},{"n":1},{"n":2}])");
}

TEST(JsonWriter, EscapesKeysLikeStrings) {
  JsonWriter writer;
  writer.beginObject().key("<\"k\">").string("v\n").endObject();
  EXPECT_EQ(writer.text(), R"({"\u003c\"k\"\u003e":"v\n"})");
}

TEST(JsonWriter, NumbersInDecimal) {
  // The smallest value has no positive counterpart in 64 bits, so its digits cannot be had by
  // negating it first.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0"},
      {-1, "-1"},
      {1738314307, "1738314307"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [value, text] : cases) {
    // A fresh writer for each value, as each number is a whole document here.
    JsonWriter writer;
    writer.number(value);
    EXPECT_EQ(writer.text(), text);
  }
}

}  // namespace
}  // namespace palaverly::base
