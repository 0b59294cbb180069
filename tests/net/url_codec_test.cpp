#include "net/url_codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "support/result_value.hpp"

namespace palaverly::net {
namespace {

using namespace std::string_literals;

// The two expectations differ only for an unescaped "+": "a+b" stays as it is in a path but
// becomes "a b" in a query component.
struct DecodeCase {
  std::string escaped;
  std::optional<std::string> path;   // decodePath
  std::optional<std::string> query;  // decodeQueryComponent
};

// Decoding is a single pass, so "%25zz" yields "%zz", which is not decoded again. One malformed
// escape refuses the whole input, even after good text as in "ok%2".
TEST(UrlCodecTest, DecodesPathsAndQueryComponents) {
  const DecodeCase cases[] = {
      {"", "", ""},
      {"/a%20b", "/a b", "/a b"},
      {"a+b", "a+b", "a b"},
      {"%2B", "+", "+"},
      {"%2F%2f", "//", "//"},
      {"%00", "\0"s, "\0"s},
      {"%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"%25zz", "%zz", "%zz"},
      {"%zz", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"a%", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
      {"ok%2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::valueOf(decodePath(c.escaped)), c.path) << c.escaped;
    EXPECT_EQ(testing::valueOf(decodeQueryComponent(c.escaped)), c.query) << c.escaped;
  }
}

// A "%" in the input is plain data and becomes "%25", so escaping an already escaped path escapes
// it twice.
TEST(UrlCodecTest, EscapesPathsLikeTheDefaultEncoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/uploads/a.png", "/uploads/a.png"},
      {"/AZaz09-._~", "/AZaz09-._~"},
      {"/$&+,;=:@", "/$&+,;=:@"},
      {"/a b", "/a%20b"},
      {"/a?b#c%d", "/a%3Fb%23c%25d"},
      {"/!'()*", "/%21%27%28%29%2A"},
      {"/\"<>\\^`{|}[]", "/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/\0\x7f"s, "/%00%7F"},
  };
  for (const auto& [path, escaped] : cases) EXPECT_EQ(escapePath(path), escaped) << path;
}

// A redirect's Location keeps what it was given but for the bytes beyond ASCII, in lower-case hex.
TEST(UrlCodecTest, EscapesOnlyTheBytesBeyondAscii) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/plain/?q=1#top", "/plain/?q=1#top"},
      {"/caf\xc3\xa9/", "/caf%c3%a9/"},
      {"/a b%41\x7f", "/a b%41\x7f"},
      {"\xff\x80", "%ff%80"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escapeNonAscii(text), escaped) << text;
}

TEST(UrlCodecTest, EveryByteSurvivesEscapingAndDecoding) {
  std::string all;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(testing::valueOf(decodePath(escapePath(all))), all);
}

struct QueryCase {
  std::string rawQuery;
  std::string name;
  // An empty string means the name was found without a value, as in "user" or "user="; nullopt
  // means no usable pair.
  std::optional<std::string> value;
};

class FirstQueryValueTest : public ::testing::TestWithParam<QueryCase> {};

// Pairs are split before they are decoded, so "user=a%26b&b=2" gives "a&b". Names are decoded too,
// and a pair with a bad escape in either half is skipped: "x=1&user=%zz&user=bob" gives "bob".
TEST_P(FirstQueryValueTest, FindsTheFirstDecodablePair) {
  const auto& c = GetParam();
  EXPECT_EQ(firstQueryValue(c.rawQuery, c.name), c.value) << c.rawQuery;
}

INSTANTIATE_TEST_SUITE_P(
    Queries, FirstQueryValueTest,
    ::testing::Values(QueryCase{"user=a+b", "user", "a b"},
                    QueryCase{"user=", "user", ""},
                    QueryCase{"user", "user", ""},
                    QueryCase{"", "user", std::nullopt},
                    QueryCase{"other=1", "user", std::nullopt},
                    QueryCase{"USER=x", "user", std::nullopt},
                    QueryCase{"user=1&user=2", "user", "1"},
                    QueryCase{"x=1&user=%zz&user=bob", "user", "bob"},
                    QueryCase{"us%zzer=x&user=y", "user", "y"},
                    QueryCase{"us%65r=%F0%9F%98%80", "user", "\xf0\x9f\x98\x80"},
                    QueryCase{"user+name=x", "user name", "x"},
                    QueryCase{"user=a=b", "user", "a=b"},
                    QueryCase{"user=a%26b&b=2", "user", "a&b"},
                    QueryCase{"&&=x&user=y&", "user", "y"},
                    QueryCase{"=x", "", "x"},
                    // A ";" spoils its whole piece, not just what follows it.
                    QueryCase{"user=a;b=c&user=d", "user", "d"},
                    QueryCase{"a=1;user=x", "user", std::nullopt},
                    QueryCase{"user=%3B", "user", ";"}));

}  // namespace
}  // namespace palaverly::net
