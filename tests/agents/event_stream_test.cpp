#include "agents/event_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palaverly::agents {
namespace {

std::string chunk(std::string_view content) {
  return R"({"choices":[{"index":0,"delta":{"content":")" + std::string(content) + R"("}}]})";
}

struct Outcome {
  std::string text;
  bool done = false;
  std::string error;  // empty: no failure
};

// Feeds the body in the given pieces and then ends it.
Outcome read(const std::vector<std::string_view>& pieces) {
  EventStreamReader reader;
  Outcome outcome;
  for (auto piece : pieces) {
    if (auto fed = reader.feed(piece); !fed) {
      outcome.error = fed.error().message;
      break;
    }
  }
  outcome.done = reader.done();
  if (outcome.error.empty()) {
    if (auto finished = reader.finish(); !finished) outcome.error = finished.error().message;
  }
  outcome.text = reader.text();
  return outcome;
}

// One stream with every kind of line: a role-only first delta, a comment, an event field, CRLF
// and LF line ends, a data field without the blank, a two-byte and a four-byte character, a
// null content, and bytes after [DONE] that are never read.
const std::string kStream = ": keep-alive\r\n\r\n"
                            "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n\r\n"
                            "event: chunk\n"
                            "data: " + chunk("Gr\xC3\xBC\xC3\x9F") + "\n\n"
                            "\n"
                            "data:" + chunk(" \xF0\x9F\x98\x80 ok") + "\r\n\r\n"
                            "data: {\"choices\":[{\"delta\":{\"content\":null},\"finish_reason\":\"stop\"}]}\n\n"
                            "data: [DONE]\n\n"
                            "data: " + chunk(" never") + "\n\n";
const std::string kText = "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80 ok";

TEST(EventStream, ReadsTheSameTextWhereverTheBytesAreSplit) {
  for (std::size_t first = 0; first <= kStream.size(); ++first) {
    // Two splits, the second a few bytes on, so that every CRLF, field and UTF-8 sequence is
    // cut somewhere.
    for (std::size_t second : {first, first + 1, first + 3}) {
      second = std::min(second, kStream.size());
      std::string_view all(kStream);
      Outcome got = read({all.substr(0, first), all.substr(first, second - first), all.substr(second)});
      ASSERT_EQ(got.text, kText) << first << " " << second;
      ASSERT_TRUE(got.done) << first << " " << second;
      ASSERT_EQ(got.error, "") << first << " " << second;
    }
  }
  // Byte by byte.
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < kStream.size(); ++i) bytes.push_back(std::string_view(kStream).substr(i, 1));
  EXPECT_EQ(read(bytes).text, kText);
}

TEST(EventStream, EndsAndFailures) {
  struct Case {
    const char* name;
    std::string body;
    Outcome expected;
  };
  const Case cases[] = {
      {"without [DONE]", "data: " + chunk("half") + "\n\ndata: " + chunk(" way") + "\n\n", {"half way", false, ""}},
      {"last event without its empty line", "data: " + chunk("a") + "\n\ndata: " + chunk("b") + "\n",
       {"ab", false, ""}},
      {"last line without its end", "data: " + chunk("a") + "\n\ndata: " + chunk("b"), {"ab", false, ""}},
      {"a line cut inside its JSON", "data: " + chunk("a") + "\n\ndata: {\"choi", {"a", false, "invalid JSON in an event"}},
      {"CR alone ends lines", "data: " + chunk("a") + "\r\rdata: [DONE]\r\r", {"a", true, ""}},
      {"data over two lines", "data: {\"choices\":\ndata: [{\"delta\":{\"content\":\"x\"}}]}\n\n", {"x", false, ""}},
      {"no choices, empty choices", "data: {}\n\ndata: {\"choices\":[]}\n\ndata: [DONE]\n\n", {"", true, ""}},
      {"an empty body", "", {"", false, ""}},
      {"an error event", "data: " + chunk("a") + "\n\ndata: {\"error\":{\"message\":\"model overloaded\"}}\n\n",
       {"a", false, "model overloaded"}},
      {"an error as text", "data: {\"error\":\"no such model\"}\n\n", {"", false, "no such model"}},
      {"not JSON", "data: hello\n\n", {"", false, "invalid JSON in an event"}},
      {"not an object", "data: [1]\n\n", {"", false, "an event that is not an object"}},
      {"only comments", ": ping\n\n: ping\n\n", {"", false, ""}},
  };
  for (const auto& c : cases) {
    Outcome got = read({c.body});
    EXPECT_EQ(got.text, c.expected.text) << c.name;
    EXPECT_EQ(got.done, c.expected.done) << c.name;
    EXPECT_EQ(got.error, c.expected.error) << c.name;
  }
}

// A server may cut a character between two deltas: what is shown meanwhile stops before it,
// and the whole text has it whole; bytes that never become a character end as U+FFFD.
TEST(EventStream, ACharacterCutBetweenDeltas) {
  EventStreamReader reader;
  ASSERT_TRUE(reader.feed("data: " + chunk("Gr\xC3") + "\n\n"));
  EXPECT_EQ(reader.wholeCharacters(), "Gr");
  ASSERT_TRUE(reader.feed("data: " + chunk("\xBC \xF0\x9F") + "\n\n"));
  EXPECT_EQ(reader.wholeCharacters(), "Gr\xC3\xBC ");
  ASSERT_TRUE(reader.feed("data: " + chunk("\x98\x80") + "\n\n"));
  EXPECT_EQ(reader.wholeCharacters(), "Gr\xC3\xBC \xF0\x9F\x98\x80");
  ASSERT_TRUE(reader.feed("data: " + chunk("\xFF!\xE2\x82") + "\n\ndata: [DONE]\n\n"));
  EXPECT_EQ(reader.wholeCharacters(), "Gr\xC3\xBC \xF0\x9F\x98\x80\xFF!");
  EXPECT_EQ(reader.wholeText(), "Gr\xC3\xBC \xF0\x9F\x98\x80\xEF\xBF\xBD!\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(EventStream, AFailureStays) {
  EventStreamReader reader;
  EXPECT_FALSE(reader.feed("data: nope\n\n"));
  EXPECT_FALSE(reader.feed("data: " + chunk("later") + "\n\n"));
  EXPECT_FALSE(reader.finish());
  EXPECT_EQ(reader.text(), "");
}

}  // namespace
}  // namespace palaverly::agents
