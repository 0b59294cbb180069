/*
 * Checks case-folded search over a chat log that each file-based test writes into its own
 * temporary directory. The log must be written before it can be searched, because writing is what
 * opens it and keeps it in the fixture for later calls. A search runs backwards from an offset and
 * answers with a page of hits, newest first. When the page carries a next offset, tests hand it
 * back as the following request's starting point until none is left. Further tests cover the
 * checks on request parameters and the JSON form of a page, and a randomised one compares the
 * search with a slow forward reading.
 */
#include "chat/log_search.hpp"

#include "base/unicode.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir_test.hpp"

namespace palaverly::chat {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;

// The timestamp is fixed, so a line takes 26 bytes plus the user and the text: "ann" with "a"
// makes 30. Offsets in the tests rest on this. Nothing is escaped, so a line feed followed by a
// space inside the text writes a continuation line.
std::string messageLine(const std::string& user, const std::string& text) {
  return "[2025-01-31 09:05:07] [" + user + "] " + text + "\n";
}

class SearchFixture : public TempDirTest {
 protected:

  void writeLog(const std::string& content) {
    const auto path = (dir_ / "chat.log").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for searching. It also truncates, which lets one test write a new log
    // again and again.
    std::ofstream(path, std::ios::binary) << content;
    auto opened = ChatLogFile::open(path);
    // A failed assertion returns from this helper only, and the test goes on. The streamed text is
    // evaluated on failure alone, so error() is not asked of a successful open.
    ASSERT_TRUE(opened) << opened.error().message;
    log_.emplace(std::move(*opened));
  }

  SearchPage search(const std::string& text, std::optional<std::uint64_t> before = {}, std::size_t limit = 50,
                    const SearchBounds& bounds = {}) {
    // Without a starting offset the scan begins at the log's current end. The log is dereferenced
    // even when an offset is given, so writeLog must have succeeded first.
    return searchLog(*log_, {text, before.value_or(log_->end()), limit}, bounds);
  }

  std::optional<ChatLogFile> log_;
};

std::vector<std::string> usersOf(const SearchPage& page) {
  std::vector<std::string> users;
  for (const auto& hit : page.hits) users.push_back(hit.message.user);
  return users;
}

struct FoldCase {
  const char* name;
  std::string needle;
  std::string user;
  std::string text;
  bool matches;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FoldingTest : public SearchFixture, public testing::WithParamInterface<FoldCase> {};

// The line sits among ASCII lines that do not match, so that it is found by whichever path its
// bytes take, the ASCII one or ICU's.
TEST_P(FoldingTest, MatchesUnderFullCaseFolding) {
  const auto& param = GetParam();
  writeLog(messageLine("q1", "zzz") + messageLine(param.user, param.text) + messageLine("q2", "zzz"));
  const SearchPage page = search(param.needle);
  EXPECT_EQ(page.hits.size(), param.matches ? 1u : 0u) << testing::PrintToString(usersOf(page));
}

// Full folding can change a text's length. "ß" becomes "ss", so it is found in "STRASSE", and
// "maßt" becomes "masst", which holds "asst". The Kelvin sign folds to "k", so a needle that is
// not ASCII can still match a pure ASCII line. "İ" becomes "i" with a combining dot, which
// "istanbul" lacks. Names become part of the test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Needles, FoldingTest,
    testing::Values(
        FoldCase{"AsciiLetterCase", "HeLLo", "ann", "say hello there", true},
        FoldCase{"SharpSMatchesSs", "ß", "ann", "STRASSE", true},
        FoldCase{"SharpSMatchesLowerSs", "ß", "ann", "strasse", true},
        FoldCase{"SsMatchesSharpS", "ss", "ann", "Straße", true},
        FoldCase{"UpperSsMatchesSharpS", "STRASSE", "ann", "Straße", true},
        FoldCase{"CapitalSharpS", "straße", "ann", "STRAẞE", true},
        FoldCase{"DottedCapitalIFoldsToIAndDot", "İ", "ann", "i\u0307stanbul", true},
        FoldCase{"DottedCapitalIInTheLine", "i\u0307stanbul", "ann", "İSTANBUL", true},
        FoldCase{"DottedCapitalIIsNotPlainI", "İ", "ann", "istanbul", false},
        FoldCase{"DotlessIIsNotI", "ı", "ann", "Istanbul and istanbul", false},
        FoldCase{"IIsNotDotlessI", "i", "ann", "ılık", false},
        FoldCase{"DotlessIMatchesItself", "ı", "ann", "ILIK ılık", true},
        FoldCase{"FinalSigmaMatchesSigma", "λογος", "ann", "ΛΟΓΟΣ", true},
        FoldCase{"SigmaMatchesFinalSigma", "ΛΟΓΟΣ", "ann", "ο λογος", true},
        FoldCase{"LowerSigmaMatchesFinalSigma", "σ", "ann", "λογος", true},
        FoldCase{"KelvinSignInTheLine", "k", "ann", "300 \u212A", true},
        FoldCase{"KelvinSignInTheNeedle", "\u212A", "ann", "300 k", true},
        FoldCase{"KelvinSignNeedleOnAnAsciiLine", "o\u212A", "ann", "OK then", true},
        FoldCase{"LongSInTheLine", "STOP", "ann", "\u017Ftop", true},
        FoldCase{"LongSInTheNeedle", "\u017Ftop", "ann", "STOP now", true},
        FoldCase{"NonAsciiNeedleNeverOnAsciiLines", "é", "ann", "cafe", false},
        FoldCase{"AccentedCapital", "é", "ann", "CAFÉ", true},
        FoldCase{"AsciiNeedleBesideAnAccent", "CAF", "ann", "café", true},
        FoldCase{"AsciiNeedleNotAcrossAnAccent", "ab", "ann", "aéb", false},
        FoldCase{"AsciiNeedleAcrossAFoldIntoAscii", "asst", "ann", "maßt", true},
        // Far enough apart that the scan passes steps of the line between them.
        FoldCase{"AsciiNeedleFarAfterAnAccent", "TARGET", "ann", "café " + std::string(40, 'x') + " target", true},
        FoldCase{"AsciiNeedleFarAfterAnAccentedUser", "target", "zoë", std::string(40, 'y') + "Target", true},
        FoldCase{"FoldIntoAsciiFarAfterAnAccent", "stop", "ann", "café " + std::string(40, 'x') + " \u017Ftop", true},
        FoldCase{"NoNeedleFarAfterAnAccent", "target", "ann", "café " + std::string(40, 'x') + " targe", false},
        FoldCase{"NeedleInTheUserName", "ZOË", "zoë", "hi", true},
        FoldCase{"AsciiNeedleInTheUserName", "LIC", "alice", "hi", true},
        FoldCase{"NotAcrossUserAndText", "alice] hi", "alice", "hi", false},
        FoldCase{"NotInTheTimestamp", "09:05", "ann", "hi", false}),
    [](const testing::TestParamInfo<FoldCase>& info) { return std::string(info.param.name); });

// A continuation line is searched as part of its message, which comes back whole; a line that
// is not a message, one that continues none, and one longer than a history keeps never match.
TEST_F(SearchFixture, MatchesInAnyLineOfAMessageAndGivesItWhole) {
  // The unindented "needle, not a message" ends ann's message, so the indented line after it has
  // nothing to continue. Bob's needle stands behind 70000 bytes and is lost with its line. Ann and
  // dee match only through continuation lines, yet their first lines must come back too.
  writeLog(messageLine("ann", "first\n needle in a continuation") + "needle, not a message\n" +
           " needle continuing nothing\n" + messageLine("bob", std::string(70000, 'x') + " needle") +
           messageLine("cy", "the needle\r") + " n\u00e9edle needle\n" +
           messageLine("dee", "[room: dm:dee-ovet] one\n two needle\n three"));
  const SearchPage page = search("NEEDLE");
  EXPECT_THAT(usersOf(page), ElementsAreArray({"dee", "cy", "ann"}));
  ASSERT_EQ(page.hits.size(), 3u);
  EXPECT_EQ(page.hits[0].message.text, "one\ntwo needle\nthree");
  EXPECT_EQ(page.hits[0].message.room, "dm:dee-ovet");
  EXPECT_EQ(page.hits[1].message.text, "the needle\nn\u00e9edle needle");  // the CR of the line is not the text's
  EXPECT_EQ(page.hits[2].message.text, "first\nneedle in a continuation");
  EXPECT_EQ(page.hits[2].message.room, "");
  EXPECT_TRUE(search("in a\ncontinuation").hits.empty());  // never across the line break
  EXPECT_TRUE(search("room").hits.empty());                // the marker is no part of the text
}

TEST_F(SearchFixture, NewestFirstWithTheirCursors) {
  const std::string first = messageLine("ann", "a match");
  const std::string second = messageLine("bob", "no");
  writeLog(first + second + messageLine("cy", "MATCH again"));
  const SearchPage page = search("match");
  EXPECT_THAT(usersOf(page), ElementsAreArray({"cy", "ann"}));
  ASSERT_EQ(page.hits.size(), 2u);
  // A cursor is the byte offset at which the message starts: 36 bytes for ann's line and 31 for
  // bob's put cy at 67.
  EXPECT_EQ(page.hits[0].cursor, first.size() + second.size());
  EXPECT_EQ(page.hits[1].cursor, 0u);
  EXPECT_EQ(page.next, std::nullopt);
}

// 300 lines, every third a match, mixed ASCII and not, searched in small bounds: going on from
// each answer's next gives every match once, newest first, and no answer reads past its bound.
TEST_F(SearchFixture, GoingOnFromNextGivesEveryMatchOnce) {
  std::string content;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string user = "u" + std::to_string(i);
    const bool match = i % 3 == 0;
    const std::string text = (i % 2 ? "plain " : "gr\u00fc\u00dfe ") + std::string(match ? "Target" : "other");
    content += messageLine(user, text);
    if (match) expected.insert(expected.begin(), user);
  }
  writeLog(content);
  struct Bounds {
    std::size_t limit;
    SearchBounds bounds;
  };
  // The limits 7, 2 and 1 make pages end because they are full. The limit of 500 exceeds the 100
  // matches, so there only the scan bound can end a page early.
  for (const auto& [limit, bounds] : {Bounds{50, {}}, Bounds{7, {}}, Bounds{500, {300, 64, 60}},
                                      Bounds{2, {1000, 128, 100}}, Bounds{1, {100, 100, 70}}}) {
    SCOPED_TRACE(testing::Message() << limit << " " << bounds.scanBytes);
    std::vector<std::string> found;
    std::optional<std::uint64_t> before = log_->end();
    int requests = 0;
    // The cap keeps a search that never finishes from hanging the test; the comparison of users
    // then shows what was missed.
    for (; before && requests < 2000; ++requests) {
      const SearchPage page = search("TARGET", *before, limit, bounds);
      EXPECT_LE(page.hits.size(), limit);
      if (page.next) {
        ASSERT_LT(*page.next, *before);  // every request moves on
        // A block holds the longest line, so the first may pass the bound by less than one.
        EXPECT_LE(*before - *page.next, std::max(bounds.scanBytes, bounds.maxLineBytes + 2));
      }
      for (const auto& user : usersOf(page)) found.push_back(user);
      before = page.next;
    }
    EXPECT_THAT(found, ElementsAreArray(expected));
    // The log is over 11000 bytes long, so at 300 bytes or fewer a request it takes far more than
    // ten. A lower count would mean that the bound was ignored.
    if (bounds.scanBytes < 1000) {
      EXPECT_GT(requests, 10);
    }
  }
}

TEST_F(SearchFixture, TheBoundStopsAScanWithoutMatches) {
  std::string content;
  for (int i = 0; i < 100; ++i) content += messageLine("u", "line " + std::to_string(i));  // 36 bytes or so
  writeLog(content);
  const SearchPage page = search("absent", {}, 50, {400, 100, 60});
  EXPECT_TRUE(page.hits.empty());
  ASSERT_TRUE(page.next);
  // The last lines are 34 bytes each, so eleven of them, 374 bytes, fit into 400 and a twelfth
  // does not. The lower limit of 300 shows that the scan uses most of its allowance, and the
  // offset must be a message start so that the next request can go on from it.
  EXPECT_LE(log_->end() - *page.next, 400u);
  EXPECT_GT(log_->end() - *page.next, 300u);
  EXPECT_TRUE(log_->isMessageStart(*page.next, log_->end()));
}

TEST_F(SearchFixture, ALineLongerThanTheBoundIsPassedAndTheScanMovesOn) {
  writeLog(messageLine("ann", "needle") + std::string(5000, 'z') + "\n" + messageLine("bob", "x"));
  SearchBounds bounds{200, 100, 60};
  std::vector<std::string> found;
  std::optional<std::uint64_t> before = log_->end();
  // Ten requests of 200 bytes would cover 2000, less than the 5001 bytes of the long line. The
  // test therefore holds only if a request may go beyond its bound to get over such a line.
  for (int requests = 0; before && requests < 10; ++requests) {
    const SearchPage page = search("needle", *before, 50, bounds);
    for (const auto& user : usersOf(page)) found.push_back(user);
    before = page.next;
  }
  EXPECT_THAT(found, ElementsAreArray({"ann"}));
  EXPECT_EQ(before, std::nullopt);
}

// The scan's shortcuts against the plain reading: every line parsed, its user and text folded in
// full and searched, newest first. Random logs of a small alphabet rich in what folds oddly,
// random needles from the same alphabet, in small blocks and bounds.
TEST_F(SearchFixture, AgreesWithFoldingEveryLineInFull) {
  const std::vector<std::string> alphabet = {"a", "B", "s", "S", "k", "K", "i", "I", "t", " ", "]", "[",
                                             "\u00DF", "\u017F", "\u212A", "\u0130", "\u0131", "\u03C3",
                                             "\u03C2", "\u03A3", "\u00E9", "\u00C9", "\u0307", "\xFF", "\r"};
  // The fixed seed repeats the same logs on a rerun, so a reported round and needle can be found
  // again. The shift discards the low bits, which have short periods in a generator of this kind.
  std::uint64_t state = 12345;
  const auto next = [&state](std::size_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((state >> 33) % bound);
  };
  const auto randomText = [&](std::size_t most) {
    std::string text;
    // The count is of alphabet entries, not bytes. Some take three bytes, so a line can outgrow
    // the 120 bytes that the search below keeps.
    for (std::size_t n = next(most) + 1; n > 0; --n) text += alphabet[next(alphabet.size())];
    return text;
  };
  for (int round = 0; round < 60; ++round) {
    std::string content;
    std::vector<std::pair<std::uint64_t, std::string>> lines;  // start, line without its line feed
    for (std::size_t n = next(40) + 1; n > 0; --n) {
      std::string line;
      switch (next(8)) {
        case 0: line = " " + randomText(20); break;  // a continuation line
        case 1: line = randomText(30); break;        // mostly not a message
        default: line = "[2025-01-31 09:05:07] [" + randomText(6) + "] " + randomText(40 + next(40));
      }
      lines.emplace_back(content.size(), line);
      content += line + "\n";
    }
    writeLog(content);
    for (int query = 0; query < 10; ++query) {
      // The trimming takes bytes off the back only: "a " becomes "a", while a needle that starts
      // with a space shrinks to nothing and is skipped.
      std::string needle = randomText(3);
      while (!needle.empty() && (needle.front() == ' ' || needle.back() == ' ')) needle.pop_back();
      if (needle.empty()) continue;
      const std::string folded = base::foldCaseFull(needle);
      // A match in a line counts for the message that the line starts or continues.
      std::vector<std::uint64_t> expected;
      std::optional<std::uint64_t> message;  // the start of the message the line belongs to
      for (const auto& [start, text] : lines) {
        std::string_view line = text;
        const bool continues = isContinuationLine(line);
        // A line that continues nothing ends the message before it. If it does not parse either,
        // the continuation lines after it belong to no message.
        if (!continues) message.reset();
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The random user may itself hold brackets, so the fields are taken from the parser and
        // not from what was generated.
        const auto fields = continues ? std::nullopt : logLineFields(line);
        // This comes before the length check, so a message whose first line is too long can still
        // be found through a shorter continuation.
        if (fields) message = start;
        if (!message || line.size() > 120) continue;  // longer than the search keeps
        const std::string_view user = fields ? fields->user : std::string_view();
        const std::string_view body = fields ? fields->text : line.substr(1);
        if (base::foldCaseFull(user).find(folded) != std::string::npos ||
            base::foldCaseFull(body).find(folded) != std::string::npos) {
          // Several matching lines of one message give one hit. Lines are visited in file order,
          // so comparing with the last entry is enough.
          if (expected.empty() || expected.back() != *message) expected.push_back(*message);
        }
      }
      std::reverse(expected.begin(), expected.end());
      std::vector<std::uint64_t> found;
      std::optional<std::uint64_t> before = log_->end();
      for (int requests = 0; before && requests < 1000; ++requests) {
        const SearchPage page = search(needle, *before, 3, {200, 64, 120});
        for (const auto& hit : page.hits) found.push_back(hit.cursor);
        before = page.next;
      }
      ASSERT_EQ(found, expected) << "round " << round << ", needle " << testing::PrintToString(needle);
    }
  }
}

// The parameters are text or absent, and an empty error marks a request that must be accepted.
struct RequestCase {
  const char* name;
  std::optional<std::string> q;
  std::optional<std::string> before;
  std::optional<std::string> limit;
  std::string error;
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class SearchRequestTest : public SearchFixture, public testing::WithParamInterface<RequestCase> {};

TEST_P(SearchRequestTest, RefusesWhatItCannotSearch) {
  // With 30 bytes, "0" is the line's start, "3" falls inside it and "31" lies one past the end.
  writeLog(messageLine("ann", "a"));  // 30 bytes
  const auto& param = GetParam();
  const auto request = searchRequestFrom(*log_, log_->end(), param.q, param.before, param.limit);
  if (param.error.empty()) {
    EXPECT_TRUE(request) << request.error().message;
  } else {
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message, param.error);
  }
}

// The limits are tried on both sides: 1000 bytes of text and 500 results pass, 1001 and 501 do
// not.
INSTANTIATE_TEST_SUITE_P(
    Queries, SearchRequestTest,
    testing::Values(RequestCase{"TextAlone", "a", {}, {}, ""},
                    RequestCase{"LongestText", std::string(1000, 'a'), "0", "500", ""},
                    RequestCase{"NoText", {}, {}, {}, "missing q"},
                    RequestCase{"EmptyText", "", {}, {}, "missing q"},
                    RequestCase{"TextTooLong", std::string(1001, 'a'), {}, {}, "q is longer than 1000 bytes"},
                    RequestCase{"CursorInsideALine", "a", "3", {}, "bad cursor"},
                    RequestCase{"CursorPastTheEnd", "a", "31", {}, "bad cursor"},
                    RequestCase{"LimitZero", "a", {}, "0", "bad limit"},
                    RequestCase{"LimitPastTheMost", "a", {}, "501", "bad limit"}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

TEST_F(SearchFixture, RequestDefaultsToTheEndAndFiftyResults) {
  writeLog(messageLine("ann", "a"));
  const auto request = searchRequestFrom(*log_, log_->end(), "a", {}, {});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->before, log_->end());
  EXPECT_EQ(request->limit, 50u);
}

TEST(EncodeSearchPage, AppendsTheCursorToEachMessage) {
  SearchPage page;
  page.hits.push_back({77, {"t", "ann", "x", "", "", "", ""}});
  page.next = 77;
  // The cursor is written inside the message's own object, while next stands beside the list. A
  // page without a next offset still has the key, as null.
  EXPECT_EQ(encodeSearchPage(page),
            R"({"messages":[{"timestamp":"t","user":"ann","text":"x","cursor":77}],"next":77})");
  EXPECT_EQ(encodeSearchPage({}), R"({"messages":[],"next":null})");
}

}  // namespace
}  // namespace palaverly::chat
