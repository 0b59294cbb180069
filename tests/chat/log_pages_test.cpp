/*
 * Checks reading a chat log in pages, where a cursor is the byte offset at which a line starts.
 * Most tests go through LogFixture: writeLog puts the lines on disk, notes each offset in starts_
 * and opens the log, and only then can end() and the readers be used. readHistoryPage is walked in
 * both directions, historyRequestFrom is fed query strings it must take or refuse, and messages
 * made by formatLogLine must come back unchanged through messagesBefore, readHistoryPage and
 * searchLog. The last test needs no log and checks the JSON that encodeHistoryPage writes.
 */
#include "chat/log_pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chat/log_search.hpp"
#include "temp_dir_test.hpp"

namespace palaverly::chat {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;

std::string messageLine(const std::string& user, const std::string& text, const std::string& ending = "\n") {
  // The stamp and its blank take 22 bytes and "[ann] " takes 6, so the length of a line, and with
  // it the next offset, follows from the name, text and ending.
  return "[2025-01-31 09:05:07] [" + user + "] " + text + ending;
}

// A log with one line of every kind a cursor can point at, and where each line starts.
class LogFixture : public TempDirTest {
 protected:

  // Writes the lines as chat.log and opens it; starts_ gets each line's offset, then the end.
  void writeLog(const std::vector<std::string>& lines) {
    std::string content;
    starts_.clear();
    for (const auto& line : lines) {
      // The offset is taken before the line is appended, so it points at the line's first byte.
      starts_.push_back(content.size());
      content += line;
    }
    // This extra entry makes starts_[lines.size()] a valid index that means the end of the log.
    starts_.push_back(content.size());
    const auto path = (dir_ / "chat.log").string();
    // The temporary stream is closed at the end of this statement, so all bytes are written before
    // the log is opened. Binary mode keeps the line endings untranslated; otherwise the offsets in
    // starts_ could differ from those on disk.
    std::ofstream(path, std::ios::binary) << content;
    auto opened = ChatLogFile::open(path);
    ASSERT_TRUE(opened) << opened.error().message;
    log_.emplace(std::move(*opened));
  }

  // Reads through log_, so writeLog must have run first.
  std::uint64_t end() const { return log_->end(); }

  // Indexed by the entries given to writeLog, not by lines in the file: an entry made by
  // formatLogLine can span several lines but has one offset here.
  std::vector<std::uint64_t> starts_;
  std::optional<ChatLogFile> log_;
};

std::vector<std::string> usersOf(const std::vector<Message>& messages) {
  std::vector<std::string> users;
  for (const auto& message : messages) users.push_back(message.user);
  return users;
}

// Line 0 is the first, 6 the last, 7 stands for the end.
const std::vector<std::string> kEveryKind = {
    messageLine("ann", "first"),
    messageLine("bob", "two"),
    " continuation of two\n",
    "not a message\n",
    messageLine("cy", std::string(70000, 'x')),  // longer than the history keeps
    messageLine("dee", "five", "\r\n"),
    messageLine("eve", "last"),
};

struct CursorCase {
  // Also used as the suffix of the test name, so it must be unique within the suite and hold only
  // characters GoogleTest allows there.
  const char* name;
  bool forwards;
  std::size_t line;  // the cursor is where this line starts
  // In log order, oldest first, whichever way the page is read.
  std::vector<std::string> users;
  std::optional<std::size_t> nextLine;  // nullopt: no next cursor
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CursorCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const CursorCase& c, std::ostream* os) { *os << c.name; }

// LogFixture already brings testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class CursorTest : public LogFixture, public testing::WithParamInterface<CursorCase> {};

// Two lines a page: a line that is not a message counts, so a page may hold none.
TEST_P(CursorTest, ReadsTwoLinesFromTheCursor) {
  writeLog(kEveryKind);
  const auto& param = GetParam();
  // Built by hand rather than by historyRequestFrom, which refuses a cursor on a continuation
  // line; that way such a cursor can be tried here too.
  const HistoryRequest request{param.forwards, starts_[param.line], 2};
  const HistoryPage page = readHistoryPage(*log_, end(), request);
  EXPECT_THAT(usersOf(page.messages), ElementsAreArray(param.users));
  if (param.nextLine) {
    EXPECT_EQ(page.next, starts_[*param.nextLine]);
  } else {
    EXPECT_EQ(page.next, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryKindOfLine, CursorTest,
    testing::Values(CursorCase{"BeforeTheFirstLine", false, 0, {}, std::nullopt},
                    CursorCase{"BeforeTheSecondLineReachesTheStart", false, 1, {"ann"}, std::nullopt},
                    CursorCase{"BeforeAContinuationLine", false, 2, {"ann", "bob"}, std::nullopt},
                    CursorCase{"BeforeALineThatIsNoMessage", false, 3, {"bob"}, 1},
                    // The window starts inside bob's message: it reaches back to its first line.
                    CursorCase{"BeforeAnOverlongLine", false, 4, {"bob"}, 1},
                    CursorCase{"BeforeTheLineAfterAnOverlongOne", false, 5, {}, 3},
                    CursorCase{"BeforeTheLastLine", false, 6, {"dee"}, 4},
                    CursorCase{"BeforeTheEnd", false, 7, {"dee", "eve"}, 5},
                    // The window ends inside bob's message: it reaches on to its last line.
                    CursorCase{"FromTheFirstLine", true, 0, {"ann", "bob"}, 3},
                    CursorCase{"FromAContinuationLine", true, 2, {}, 4},
                    CursorCase{"FromALineThatIsNoMessage", true, 3, {}, 5},
                    CursorCase{"FromAnOverlongLine", true, 4, {"dee"}, 6},
                    CursorCase{"FromTheLineBeforeTheLastReachesTheEnd", true, 5, {"dee", "eve"}, std::nullopt},
                    CursorCase{"FromTheLastLine", true, 6, {"eve"}, std::nullopt},
                    CursorCase{"FromTheEnd", true, 7, {}, std::nullopt}),
    [](const testing::TestParamInfo<CursorCase>& info) { return std::string(info.param.name); });

TEST_F(LogFixture, WalkingTheWholeLogEitherWayGivesEveryMessageOnce) {
  std::vector<std::string> lines;
  std::vector<std::string> expected;
  for (int i = 0; i < 400; ++i) {
    const std::string user = "u" + std::to_string(i);
    switch (i % 7) {
      case 3: lines.push_back(" a continuation\n"); break;
      case 5: lines.push_back("garbage " + user + "\n"); break;
      default:
        lines.push_back(messageLine(user, i == 200 ? std::string(100000, 'y') : "text " + user, i % 2 ? "\r\n" : "\n"));
        if (i != 200) expected.push_back(user);
    }
  }
  writeLog(lines);
  // A limit of 1 puts nearly every page boundary next to a different kind of line, while 500
  // exceeds the 400 lines, so one page takes the whole log.
  for (const std::size_t limit : {1, 3, 7, 100, 500}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> backwards;
    std::optional<std::uint64_t> cursor = end();
    // A page takes in at least one line, so 400 pages are enough even at limit 1; the cap ends the
    // loop if a cursor stops advancing.
    for (int pages = 0; cursor && pages < 1000; ++pages) {
      const HistoryPage page = readHistoryPage(*log_, end(), {false, *cursor, limit});
      auto users = usersOf(page.messages);
      // Pages arrive newest first but each is oldest first inside, so a whole page goes in front
      // without being reversed.
      backwards.insert(backwards.begin(), users.begin(), users.end());
      cursor = page.next;
    }
    EXPECT_THAT(backwards, ElementsAreArray(expected));

    std::vector<std::string> forwards;
    // Offset 0 is a real cursor; the loop ends on nullopt, not on zero.
    cursor = 0;
    for (int pages = 0; cursor && pages < 1000; ++pages) {
      const HistoryPage page = readHistoryPage(*log_, end(), {true, *cursor, limit});
      auto users = usersOf(page.messages);
      forwards.insert(forwards.end(), users.begin(), users.end());
      cursor = page.next;
    }
    EXPECT_THAT(forwards, ElementsAreArray(expected));
  }
}

struct QueryCase {
  const char* name;
  // For this and the next two fields, nullopt means the parameter was not given at all.
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> limit;
  std::string error;  // empty: the request is sound
};
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class HistoryQueryTest : public LogFixture, public testing::WithParamInterface<QueryCase> {};

// Two lines: the second starts at 34, the log ends at 67.
TEST_P(HistoryQueryTest, RefusesWhatIsNoCursorOrLimit) {
  writeLog({messageLine("ann", "first"), messageLine("bob", "two!")});
  // The cases below spell out offsets such as 33, 34 and 67, so the layout is pinned first: 22 + 6
  // + 5 + 1 = 34 for ann's line, then 22 + 6 + 4 + 1 = 33 more for bob's.
  ASSERT_EQ(starts_, (std::vector<std::uint64_t>{0, 34, 67}));
  const auto& param = GetParam();
  const auto request = historyRequestFrom(*log_, end(), param.before, param.after, param.limit);
  if (param.error.empty()) {
    EXPECT_TRUE(request) << request.error().message;
  } else {
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message, param.error);
  }
}

// Several refused values would name a good offset if read loosely: 0x22 is 34, and
// 18446744073709551616 is 2^64, which would wrap to 0, the start of the log. The largest 64-bit
// number does fit, but lies past the end. For limits, 500 is the most allowed, and 1e2 is refused
// although it would mean 100.
INSTANTIATE_TEST_SUITE_P(
    Queries, HistoryQueryTest,
    testing::Values(QueryCase{"NothingGiven", {}, {}, {}, ""},
                    QueryCase{"StartOfTheLog", "0", {}, {}, ""},
                    QueryCase{"LeadingZeros", {}, "034", {}, ""},
                    QueryCase{"TheEnd", "67", {}, "500", ""},
                    QueryCase{"Empty", "", {}, {}, "bad cursor"},
                    QueryCase{"Negative", "-34", {}, {}, "bad cursor"},
                    QueryCase{"Plus", {}, "+34", {}, "bad cursor"},
                    QueryCase{"Blank", " 34", {}, {}, "bad cursor"},
                    QueryCase{"TrailingBlank", "34 ", {}, {}, "bad cursor"},
                    QueryCase{"Hex", "0x22", {}, {}, "bad cursor"},
                    QueryCase{"Fraction", "34.0", {}, {}, "bad cursor"},
                    QueryCase{"InsideALine", "35", {}, {}, "bad cursor"},
                    QueryCase{"OnTheLineFeed", {}, "33", {}, "bad cursor"},
                    QueryCase{"PastTheEnd", "68", {}, {}, "bad cursor"},
                    QueryCase{"Overflow", "18446744073709551616", {}, {}, "bad cursor"},
                    QueryCase{"LargestNumber", {}, "18446744073709551615", {}, "bad cursor"},
                    QueryCase{"BothWays", "0", "34", {}, "before and after together"},
                    QueryCase{"LimitZero", {}, {}, "0", "bad limit"},
                    QueryCase{"LimitPastTheMost", {}, {}, "501", "bad limit"},
                    QueryCase{"LimitNegative", {}, {}, "-1", "bad limit"},
                    QueryCase{"LimitEmpty", {}, {}, "", "bad limit"},
                    QueryCase{"LimitWithExponent", {}, {}, "1e2", "bad limit"},
                    QueryCase{"LimitHuge", {}, {}, "99999999999999999999", "bad limit"}),
    [](const testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST_F(LogFixture, ACursorInsideAMessageIsRefused) {
  writeLog({messageLine("ann", "first"), " second line\n", "\tafter a carriage return\n", messageLine("bob", "x")});
  // Both kinds of continuation are tried, the line that starts with a blank and the one that
  // starts with a tab.
  for (const std::size_t line : {1, 2}) {
    const auto request = historyRequestFrom(*log_, end(), std::to_string(starts_[line]), {}, {});
    ASSERT_FALSE(request) << line;
    EXPECT_EQ(request.error().message, "bad cursor");
  }
  // The next message's first line is accepted, so the refusals above come from the position and
  // not from the log.
  EXPECT_TRUE(historyRequestFrom(*log_, end(), {}, std::to_string(starts_[3]), {}));
}

// What every reader gives back is the message as it was sent: its whole text, its room.
TEST_F(LogFixture, EveryReaderGivesBackTheMessageAsItWasSent) {
  const std::vector<std::string> texts = {
      "one line",
      "Plan for Friday:\n- item A\n- item B",
      "before\n \nafter a line of one blank",
      "\n\nstarts and ends with line feeds\n",
      "[room: dm:alice-zarel] looks like a marker",
      "\\\\[room: x] backslashes, then a marker",
      "windows\r\nline ends\r and a lone CR",
      "```\ncode\n  indented\n```\n| a | b |\n|---|---|\n| 1 | 2 |",
  };
  const std::vector<std::string> rooms = {"group", "dm:alice-zarel", "book club"};
  std::vector<Message> sent;
  std::vector<std::string> lines;
  for (const auto& room : rooms) {
    for (const auto& text : texts) {
      // Eight texts in three rooms make 24 messages, so each text occurs three times and only its
      // room and offset tell the copies apart.
      sent.push_back({"2025-01-31 09:05:07", "alice", text, "", room, "", ""});
      lines.push_back(formatLogLine(sent.back()));
    }
  }
  writeLog(lines);
  const auto same = [&](const std::vector<Message>& got, const std::string& how) {
    // Stops the lambda on a wrong count, so the loop below cannot index past the end of got.
    ASSERT_EQ(got.size(), sent.size()) << how;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].text, sent[i].text) << how << " " << i;
      // A reader may leave the room empty for the group, so empty is taken as "group" before
      // comparing.
      EXPECT_EQ(got[i].room.empty() ? "group" : got[i].room, sent[i].room) << how << " " << i;
      EXPECT_EQ(got[i].user, "alice") << how;
      EXPECT_EQ(got[i].timestamp, "2025-01-31 09:05:07") << how;
    }
  };
  same(messagesBefore(*log_, end(), 500).messages, "join");
  // One line a page: every page holds a whole message, however many lines it has.
  for (const bool forwards : {false, true}) {
    std::vector<Message> paged;
    std::optional<std::uint64_t> cursor = forwards ? 0 : end();
    for (int pages = 0; cursor && pages < 1000; ++pages) {
      HistoryPage page = readHistoryPage(*log_, end(), {forwards, *cursor, 1});
      EXPECT_FALSE(page.messages.empty()) << pages;
      // A page read backwards goes in front of what is there, one read forwards goes behind it, so
      // paged ends up in log order either way.
      paged.insert(forwards ? paged.end() : paged.begin(), page.messages.begin(), page.messages.end());
      cursor = page.next;
    }
    same(paged, forwards ? "forwards" : "backwards");
  }
  // Each message holds a word of its own on its last line; the search finds it there.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::string& text = sent[i].text;
    if (text.back() == '\n') continue;
    // Takes what follows the last line feed or carriage return, such as "- item B". For a text of
    // one line find_last_of gives npos, and npos + 1 is 0, so the whole text is searched for.
    const SearchPage page = searchLog(*log_, {text.substr(text.find_last_of("\n\r") + 1), end(), 500});
    bool found = false;
    for (const auto& hit : page.hits) {
      // The same text is also found in the other rooms; the cursor picks out the hit for this
      // message. If none matches, found stays false and the test fails rather than checking
      // nothing.
      if (hit.cursor != starts_[i]) continue;
      found = true;
      EXPECT_EQ(hit.message.text, sent[i].text);
      EXPECT_EQ(hit.message.room.empty() ? "group" : hit.message.room, sent[i].room);
    }
    EXPECT_TRUE(found) << i;
  }
  // The group's lines are what they always were.
  EXPECT_EQ(lines[0], "[2025-01-31 09:05:07] [alice] one line\n");
  // Each line feed within the text is followed by one blank in the log, which marks the line as a
  // continuation.
  EXPECT_EQ(lines[1], "[2025-01-31 09:05:07] [alice] Plan for Friday:\n - item A\n - item B\n");
}

TEST_F(LogFixture, AJoinsWindowThatCutsAMessageGivesItWhole) {
  std::string reply = "# Heading";
  // The reply has 151 lines. The last 100 lines of the log are bob's and the reply's final 99,
  // from item 51 on, so the window must reach back to the heading without taking in ann.
  for (int i = 0; i < 150; ++i) reply += "\n- item " + std::to_string(i);
  writeLog({messageLine("ann", "first"), formatLogLine({"2025-01-31 09:05:07", "Zarel", reply, "", "group", "", ""}),
            messageLine("bob", "after")});
  const auto read = messagesBefore(*log_, end(), 100);
  EXPECT_THAT(usersOf(read.messages), ElementsAreArray({"Zarel", "bob"}));
  EXPECT_EQ(read.messages.front().text, reply);
  // The cursor names the start of the whole message, not the line where the window began.
  EXPECT_EQ(read.first, starts_[1]);
}

TEST_F(LogFixture, RequestDefaultsToTheEndAndOneHundredLines) {
  writeLog({messageLine("ann", "first")});
  const auto request = historyRequestFrom(*log_, end(), {}, {}, {});
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->forwards);
  EXPECT_EQ(request->cursor, end());
  EXPECT_EQ(request->lines, 100u);
}

TEST(EncodeHistoryPage, WritesMessagesAsFramesAndTheNextCursor) {
  HistoryPage page;
  page.messages.push_back({"t1", "ann", "a<b", "", "", "", ""});
  page.messages.push_back({"t2", "bob", "two", "", "", "", ""});
  page.next = 1234;
  EXPECT_EQ(encodeHistoryPage(page), R"({"messages":[{"timestamp":"t1","user":"ann","text":"a\u003cb"},)"
                                     R"({"timestamp":"t2","user":"bob","text":"two"}],"next":1234})");
  // A page without a next cursor still writes the key, with null.
  EXPECT_EQ(encodeHistoryPage({}), R"({"messages":[],"next":null})");
}

}  // namespace
}  // namespace palaverly::chat
