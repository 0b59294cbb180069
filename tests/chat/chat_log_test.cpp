/*
 * Checks the chat log from the form of a line to the file it lives in. Messages are formatted into
 * lines, appended through ChatLogFile, read back from the end of the file and parsed again; the
 * tests take these steps alone and then together. Reading backwards in blocks is compared with a
 * plain forward reader defined here, over many block sizes. The last part covers failures, short
 * writes, parallel appends and fields that try to pass for log lines of their own.
 */
#include "chat/chat_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir_test.hpp"

namespace palaverly::chat {
namespace {

// The log's last lines as a join reads them: through the descriptor the appends use.
std::vector<HistoryLine> readHistoryLines(const std::string& path, std::size_t count = 100,
                                          std::size_t maxLineBytes = kLongestLogLine,
                                          std::size_t blockBytes = kHistoryBlockBytes) {
  // Opening creates a file that does not exist, so a fresh path reads as an empty history.
  auto log = ChatLogFile::open(path);
  if (!log) return {};
  // end() is taken at the moment of the call, so lines appended later are not part of the answer.
  return log->linesBefore(log->end(), count, maxLineBytes, blockBytes).lines;
}


namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Messages are written with every field in order: timestamp, user, text, to, room, kind, image.
constexpr const char* kTime = "2025-01-31 09:05:07";

// ---- formatLogLine / parseLogLine ----------------------------------------------------------

struct FormatCase {
  const char* name;
  Message message;
  // Ends with the line feed that append expects to find in the line.
  const char* line;
};
// Keeps a failure report to the case's name instead of a dump of the whole struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }


class FormatLogLineTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatLogLineTest, WritesTheLine) { EXPECT_EQ(formatLogLine(GetParam().message), GetParam().line); }

// A line feed inside a field is written with a blank after it, a carriage return as a line feed
// and a tab. "a\r\nb\r" thus becomes "a", LF TAB, LF blank, "b", LF TAB and the closing LF, and no
// continued line can begin with '['. Text that would read as a room marker gets one backslash in
// front, also when backslashes are already there: two become three, so that taking one away
// restores it. "\\[roomy]" is no marker and stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Lines, FormatLogLineTest,
    testing::Values(
        FormatCase{"Text", {kTime, "user1", "hello", "", "", "", ""},
                   "[2025-01-31 09:05:07] [user1] hello\n"},
        FormatCase{"TextAndImage",
                   {kTime, "user1", "hello", "", "", "", "/uploads/a.png"},
                   "[2025-01-31 09:05:07] [user1] hello [image: /uploads/a.png]\n"},
        FormatCase{"ImageOnly", {kTime, "user1", "", "", "", "", "/uploads/a.png"},
                   "[2025-01-31 09:05:07] [user1]  [image: /uploads/a.png]\n"},
        FormatCase{"NeitherTextNorImage", {kTime, "user1", "", "", "", "", ""}, "[2025-01-31 09:05:07] [user1] \n"},
        FormatCase{"RoomIsLoggedAddressingAndKindAreNot",
                   {kTime, "u", "x", "Zarel", "r", "k", ""},
                   "[2025-01-31 09:05:07] [u] [room: r] x\n"},
        FormatCase{"TheGroupHasNoMarker", {kTime, "u", "x", "", "group", "", ""}, "[2025-01-31 09:05:07] [u] x\n"},
        FormatCase{"DirectRoom", {kTime, "alice", "hi", "", "dm:alice-zarel", "", "/uploads/a.png"},
                   "[2025-01-31 09:05:07] [alice] [room: dm:alice-zarel] hi [image: /uploads/a.png]\n"},
        FormatCase{"BracketBackslashAndControlInTheRoomAreEscaped", {kTime, "u", "x", "", "a] b\\c\x01", "", ""},
                   "[2025-01-31 09:05:07] [u] [room: a\\] b\\\\c\\x01] x\n"},
        FormatCase{"TextLikeAMarkerGetsABackslash", {kTime, "u", "[room: dm:a-b] x", "", "", "", ""},
                   "[2025-01-31 09:05:07] [u] \\[room: dm:a-b] x\n"},
        FormatCase{"TextOfBackslashesAndAMarkerGetsOneMore", {kTime, "u", "\\\\[room: x] y", "", "dm:a-b", "", ""},
                   "[2025-01-31 09:05:07] [u] [room: dm:a-b] \\\\\\[room: x] y\n"},
        FormatCase{"OtherBackslashesStayAsTheyAre", {kTime, "u", "\\[roomy] \\", "", "", "", ""},
                   "[2025-01-31 09:05:07] [u] \\[roomy] \\\n"},
        FormatCase{"NothingElseIsEscaped", {kTime, "<u>", "a\"\\\t&b", "", "", "", ""},
                   "[2025-01-31 09:05:07] [<u>] a\"\\\t&b\n"},
        FormatCase{"CarriageReturnsGoOnInATabLine", {kTime, "u", "a\r\nb\r", "", "", "", ""},
                   "[2025-01-31 09:05:07] [u] a\n\t\n b\n\t\n"},
        FormatCase{"LineFeedsInTextAreFollowedByABlank", {kTime, "u", "a\n\nb\n", "", "", "", ""},
                   "[2025-01-31 09:05:07] [u] a\n \n b\n \n"},
        FormatCase{"LineFeedInUser", {kTime, "u\n[x] [y] z", "t", "", "", "", ""},
                   "[2025-01-31 09:05:07] [u\n [x] [y] z] t\n"},
        FormatCase{"LineFeedInImage", {kTime, "u", "", "", "", "", "/a\n[b] [c] d"},
                   "[2025-01-31 09:05:07] [u]  [image: /a\n [b] [c] d]\n"}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

struct ParseCase {
  const char* name;
  // Without its line feed, as the history reader hands lines over.
  std::string line;
  // Empty when the line is not a message.
  std::optional<Message> message;  // only timestamp, user and text are compared
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }


// Covers the lines that have no room; a case with one spells out the whole Message.
Message parsed(std::string timestamp, std::string user, std::string text) {
  return {std::move(timestamp), std::move(user), std::move(text), "", "", "", ""};
}

class ParseLogLineTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseLogLineTest, ReadsTheLine) {
  const auto& expected = GetParam().message;
  const auto actual = parseLogLine(GetParam().line);
  // Must stop the test on a mismatch, since the lines below read through both optionals.
  ASSERT_EQ(actual.has_value(), expected.has_value());
  // Both are empty here: the line was rightly refused and there is nothing to compare.
  if (!actual) return;
  EXPECT_EQ(actual->timestamp, expected->timestamp);
  EXPECT_EQ(actual->user, expected->user);
  EXPECT_EQ(actual->text, expected->text);
  EXPECT_EQ(actual->room, expected->room);
  // The joined string is empty only if all three parts are, so an image note must not end up in
  // imageUrl.
  EXPECT_EQ(actual->to + actual->kind + actual->imageUrl, "");
}

// The timestamp ends at the first "] [" and the user at the first "] " after it, so "[a] b] c"
// gives user "a" and text "b] c". The shortest message is 24 bytes: 18 for the timestamp and 6 for
// brackets and blanks, with user and text empty; 17 in the timestamp is one too few. A line
// starting with a blank continues the one before and is refused. A room marker counts only when "]
// " closes it; otherwise it stays in the text.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLogLineTest,
    testing::Values(
        ParseCase{"Text", "[2025-01-31 09:05:07] [user1] hello", parsed(kTime, "user1", "hello")},
        ParseCase{"EmptyText", "[2025-01-31 09:05:07] [user1] ", parsed(kTime, "user1", "")},
        ParseCase{"ImageNoteStaysInText", "[2025-01-31 09:05:07] [u] hi [image: /uploads/a.png]",
                  parsed(kTime, "u", "hi [image: /uploads/a.png]")},
        ParseCase{"UserIsCutAtTheFirstBracketBlank", "[2025-01-31 09:05:07] [a] b] c", parsed(kTime, "a", "b] c")},
        ParseCase{"TimestampEndsAtTheFirstBracketBlankBracket", "[x] [y] [z] long enough text",
                  parsed("x", "y", "[z] long enough text")},
        ParseCase{"TimestampIsNotValidated", "[not a time, at all] [u] t", parsed("not a time, at all", "u", "t")},
        ParseCase{"TwentyFourBytesIsAMessage", "[123456789012345678] [] ", parsed("123456789012345678", "", "")},
        ParseCase{"TwentyThreeBytesIsNot", "[12345678901234567] [] ", std::nullopt},
        ParseCase{"Empty", "", std::nullopt},
        ParseCase{"ContinuationLine", " [2025-01-01 00:00:00] [Orvik] hi", std::nullopt},
        ParseCase{"NoUserBracket", "[2025-01-31 09:05:07] user1 hello", std::nullopt},
        ParseCase{"UserNotClosed", "[2025-01-31 09:05:07] [user1]hello", std::nullopt},
        ParseCase{"UserClosedAtEndOfLine", "[2025-01-31 09:05:07] [user1]", std::nullopt},
        ParseCase{"Room", "[2025-01-31 09:05:07] [u] [room: dm:u-ovet] hi",
                  Message{kTime, "u", "hi", "", "dm:u-ovet", "", ""}},
        ParseCase{"EscapedRoom", "[2025-01-31 09:05:07] [u] [room: a\\] b\\\\c\\x1f] x",
                  Message{kTime, "u", "x", "", "a] b\\c\x1f", "", ""}},
        ParseCase{"EscapedMarkerIsText", "[2025-01-31 09:05:07] [u] \\[room: dm:u-ovet] hi",
                  parsed(kTime, "u", "[room: dm:u-ovet] hi")},
        ParseCase{"MarkerWithoutItsEndIsText", "[2025-01-31 09:05:07] [u] [room: dm:u-ovet]",
                  parsed(kTime, "u", "[room: dm:u-ovet]")}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(LogLineRoundTrip, GivesBackTimestampUserAndText) {
  // The third text has leading blanks, brackets and a tab, which would be damaged by trimming or
  // by looking for a bracket too far to the right.
  const Message messages[] = {
      {kTime, "user1", "hello", "", "", "", ""},
      {kTime, "Ovet", "", "", "", "", ""},
      {kTime, "u", "  [1] [2] ] [ \t", "", "", "", ""},
      {kTime, "Zarel", "x", "user1", "r", "k", ""},
  };
  for (const auto& message : messages) {
    auto line = formatLogLine(message);
    // parseLogLine takes a line without its line feed; left on, it would come back as part of the
    // text.
    line.pop_back();
    const auto back = parseLogLine(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->timestamp, message.timestamp);
    EXPECT_EQ(back->user, message.user);
    EXPECT_EQ(back->text, message.text);
    // The group is written without a marker, so "group" comes back as an empty room; other names
    // survive.
    EXPECT_EQ(back->room, message.room == "group" ? "" : message.room);
    EXPECT_EQ(back->to + back->kind, "");
  }
}

// The image is written as a note after the text, and the parser cannot tell it from a user typing
// the same words. It therefore leaves the note in the text.
TEST(LogLineRoundTrip, ImageComesBackAsPartOfTheText) {
  auto line = formatLogLine({kTime, "u", "hi", "", "", "", "/uploads/a.png"});
  line.pop_back();
  const auto back = parseLogLine(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "hi [image: /uploads/a.png]");
  EXPECT_EQ(back->imageUrl, "");
}

// ---- files -----------------------------------------------------------------------------------


// The reader's contract: the same lines as reading the whole file forwards and keeping the last
// `count`, a too-long line counting as one empty entry.
std::vector<HistoryLine> lastLinesReadForwards(std::string_view content, std::size_t count, std::size_t maxLineBytes) {
  std::vector<HistoryLine> lines;
  // Stopping when nothing is left means that a final line feed starts no further, empty line.
  while (!content.empty()) {
    const auto lineFeed = content.find('\n');
    // With no line feed left, find gives npos and substr takes the whole rest: a last line without
    // its ending still counts.
    auto line = content.substr(0, lineFeed);
    content.remove_prefix(lineFeed == std::string_view::npos ? content.size() : lineFeed + 1);
    // The length is checked with the carriage return still on: 65535 bytes and a '\r' are 65536,
    // one too many.
    if (line.size() > maxLineBytes) {
      // Adds an empty optional, not an empty string. The line keeps its place in the count, so a
      // reader asking for two lines may get one of these and one text.
      lines.emplace_back();
      continue;
    }
    // Drops one '\r' at most: "a\r\r" becomes "a\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(std::string(line));
  }
  // Cuts from the front, leaving the newest lines in file order.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

// Makes the lines from first up to but not including end. A width pads them with dots and does not
// count the line feed: width 999 gives lines of 1000 bytes.
std::string numberedLines(int first, int end, std::size_t width = 0) {
  std::string content;
  for (int i = first; i < end; ++i) {
    auto line = "line " + std::to_string(i);
    // The test also guards the subtraction, which is unsigned and would wrap for a line already
    // longer than width.
    if (line.size() < width) line.append(width - line.size(), '.');
    content += line + '\n';
  }
  return content;
}

// Asks for as many lines as it makes, so nothing is cut and the result is the plain list of
// entries.
std::vector<HistoryLine> numberedEntries(int first, int end, std::size_t width = 0) {
  return lastLinesReadForwards(numberedLines(first, end, width), static_cast<std::size_t>(end - first), 65535);
}

struct HistoryCase {
  const char* name;
  std::string content;
  std::size_t count;
  // std::nullopt stands for a line that was too long, an empty string for a line with nothing in
  // it.
  std::vector<HistoryLine> lines;
};
void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }


// TempDirTest brings the files and WithParamInterface adds the parameter; TestWithParam would
// bring in testing::Test a second time.
class ReadHistoryLinesTest : public TempDirTest, public testing::WithParamInterface<HistoryCase> {};

TEST_P(ReadHistoryLinesTest, GivesTheLastLinesOldestFirst) {
  const auto& param = GetParam();
  EXPECT_EQ(readHistoryLines(writeFile(param.content), param.count), param.lines);
}

// These two sit on either side of the limit: 65535 bytes are kept, 65536 are not.
const std::string kLongest(65535, 'x');
const std::string kTooLong(65536, 'x');

// Most contents are small enough to read off by eye. The larger ones reach what a single block
// does not show: a line of 3 MiB spans many blocks and must still leave one empty entry, with
// "before" found on its far side. In the carriage return case the first line is 65535 + 1 bytes
// and is skipped, the second 65534 + 1 and is kept without its '\r'.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadHistoryLinesTest,
    testing::Values(
        HistoryCase{"EmptyFile", "", 100, {}},
        HistoryCase{"FewerLinesThanAsked", "a\nb\nc\n", 100, {"a", "b", "c"}},
        HistoryCase{"FinalLineWithoutLineFeed", "a\nb", 100, {"a", "b"}},
        HistoryCase{"FinalLineFeedStartsNoLine", "a\nb\n", 2, {"a", "b"}},
        HistoryCase{"EmptyLinesAreLines", "a\n\nb", 100, {"a", "", "b"}},
        HistoryCase{"OnlyLineFeeds", "\n\n", 100, {"", ""}},
        HistoryCase{"CRLF", "a\r\nb\r\n\r\nc\r", 100, {"a", "b", "", "c"}},
        HistoryCase{"OnlyTheFinalCRIsDropped", "a\r\r\nb\rc\n", 100, {"a\r", "b\rc"}},
        HistoryCase{"CountCutsFromTheFront", "a\nb\nc", 2, {"b", "c"}},
        HistoryCase{"CountZero", "a\n", 0, {}},
        HistoryCase{"ExactlyOneHundred", numberedLines(0, 100), 100, numberedEntries(0, 100)},
        HistoryCase{"OneHundredFiftyGivesTheLast", numberedLines(0, 150), 100, numberedEntries(50, 150)},
        HistoryCase{"LongestLineIsKept", "a\n" + kLongest + "\nb\n", 100, {"a", kLongest, "b"}},
        HistoryCase{"LongerLineIsSkippedButCounted", "a\n" + kTooLong + "\nb\n", 2, {std::nullopt, "b"}},
        HistoryCase{"CRCountsTowardTheLimit", kLongest + "\r\n" + kLongest.substr(1) + "\r\n", 100,
                    {std::nullopt, kLongest.substr(1)}},
        HistoryCase{"ReadingGoesOnAfterALongLine",
                    "before\n" + std::string(3 << 20, 'y') + "\n1\n2\n3\n4\n5\n", 100,
                    {"before", std::nullopt, "1", "2", "3", "4", "5"}},
        HistoryCase{"LongLineFirstAndLast", kTooLong + "\nmid\n" + kTooLong, 100,
                    {std::nullopt, "mid", std::nullopt}},
        // 200 lines of 1000 bytes: the last 100 start well before the final 64 KiB block.
        HistoryCase{"LinesStraddleTheBlockEdge", numberedLines(0, 200, 999), 100, numberedEntries(100, 200, 999)}),
    [](const testing::TestParamInfo<HistoryCase>& info) { return std::string(info.param.name); });

TEST_F(TempDirTest, HistoryIsTheSameForEveryBlockSize) {
  // Short contents with lone line feeds, CRLF pairs and lines of uneven length, so that small
  // blocks end at each possible place, also between '\r' and '\n'.
  const std::string contents[] = {
      "\n",
      "a",
      "ab\ncd\n",
      "\r\n\r\n\n",
      "x\n\ny\r\nzz\n",
      "aaaaaaaaaaaa\nb\ncccccccccccccccccccc\n\n\ndddd",
      "\n\nlonglonglong\r\nq\n\n",
  };
  for (const auto& content : contents) {
    const auto path = writeFile(content);
    for (std::size_t count : {1, 2, 3, 5, 100}) {
      // Limits of 3 and 5 make some of these short lines too long, which brings the skipping of
      // lines into play at block edges.
      for (std::size_t maxLineBytes : {3, 5, 65535}) {
        const auto expected = lastLinesReadForwards(content, count, maxLineBytes);
        // From one byte per read to one more than the whole file. The expected lines do not depend
        // on the block, so they are worked out once outside this loop.
        for (std::size_t block = 1; block <= content.size() + 1; ++block) {
          EXPECT_EQ(readHistoryLines(path, count, maxLineBytes, block), expected)
              << testing::PrintToString(content) << " count " << count << " max " << maxLineBytes << " block "
              << block;
        }
      }
    }
  }
}

// A log of gigabytes (a sparse hole, then the messages) still gives its last lines.
TEST_F(TempDirTest, HistoryOfAHugeLogIsItsTail) {
  const auto path = writeFile("");
  const auto lines = numberedLines(0, 150);
  // Growing a file with truncate leaves a hole that reads as zeros and takes hardly any disk
  // space. Where 8 GiB is refused, the test is skipped rather than failed.
  if (::truncate(path.c_str(), std::int64_t{8} << 30) != 0) GTEST_SKIP() << "no sparse files here";
  std::ofstream(path, std::ios::binary | std::ios::app) << "\n" << lines;

  EXPECT_EQ(readHistoryLines(path), numberedEntries(50, 150));
}

// Every entry but the newest is a whole "line N", each one the line after the one before; the
// newest may have been seen half written.
testing::AssertionResult isConsecutiveRun(const std::vector<HistoryLine>& history) {
  // Written as i + 1 < size because size - 1 would wrap for an empty history, which passes as a
  // run.
  for (std::size_t i = 0; i + 1 < history.size(); ++i) {
    if (!history[i] || !history[i + 1]) return testing::AssertionFailure() << "entry " << i << " skipped";
    const std::string& line = *history[i];
    // substr throws when it starts past the end, so the start is held to the line's length; a line
    // shorter than "line " then has no digits and fails below.
    const auto digits = std::string_view(line).substr(std::min<std::size_t>(5, line.size()));
    if (!line.starts_with("line ") || digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
      return testing::AssertionFailure() << "entry " << i << " is " << testing::PrintToString(line);
    }
    const auto next = "line " + std::to_string(std::stoi(std::string(digits)) + 1);
    if (!next.starts_with(*history[i + 1])) {
      return testing::AssertionFailure() << testing::PrintToString(*history[i + 1]) << " follows " << line;
    }
  }
  return testing::AssertionSuccess();
}

TEST_F(TempDirTest, HistoryWhileTheLogIsAppendedToIsConsecutiveWholeLines) {
  const auto path = pathOf("chat.log");
  auto log = ChatLogFile::open(path);
  ASSERT_TRUE(log) << log.error().message;
  // Written by one thread and read by the other, hence atomic.
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) EXPECT_TRUE(log->append("line " + std::to_string(i) + "\n").ok());
    done = true;
  });
  // A failure is kept here and asserted after the join. An ASSERT inside the loop would return
  // with the thread still joinable, and destroying it would then end the process.
  testing::AssertionResult result = testing::AssertionSuccess();
  while (!done && result) {
    // Blocks of 64 bytes make one history take many reads, which gives the writer time to append
    // between them.
    const auto history = readHistoryLines(path, 100, 65535, 64);
    result = history.size() <= 100 ? isConsecutiveRun(history) : testing::AssertionFailure() << history.size();
  }
  writer.join();
  EXPECT_TRUE(result);
}

// ---- ChatLogFile ---------------------------------------------------------------------------

TEST_F(TempDirTest, OpenFailureNamesThePathAndTheReason) {
  // The first path is the directory itself, the second lies in a directory that does not exist:
  // opening creates the file but not its parents.
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {pathOf(""), "is a directory"},
      {pathOf("no-such-dir/chat.log"), "no such file or directory"},
  };
  for (const auto& c : cases) {
    auto log = ChatLogFile::open(c.path);
    // Stops here if the open succeeded, since there is no error to read in that case.
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message, "open " + c.path + ": " + c.reason);
  }
}

TEST_F(TempDirTest, OpenCreatesTheFileReadableByAll) {
  const auto path = pathOf("chat.log");
  // The process mask takes bits away from the mode of a new file. With a mask of 022, a file asked
  // for with 0666 would show 0644 as well; with 0 the test sees the mode that open itself passed.
  const auto previous = ::umask(0);
  auto log = ChatLogFile::open(path);
  ::umask(previous);
  ASSERT_TRUE(log) << log.error().message;
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions with the set-id and
  // sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(TempDirTest, AppendAddsAfterWhatTheFileHeld) {
  const auto path = writeFile("old\n");
  {
    // The inner block closes the log before the file is read back.
    auto log = ChatLogFile::open(path);
    ASSERT_TRUE(log) << log.error().message;
    EXPECT_TRUE(log->append("one\n").ok());
    EXPECT_TRUE(log->append("two\n").ok());
  }
  EXPECT_EQ(readFile(path), "old\none\ntwo\n");
}

TEST(ChatLogFileTest, AFailedWriteIsReportedWithThePathAndTheReason) {
  // A Linux device that can be opened but answers a write with "no space left on device", which
  // gives a full disk without filling one.
  auto log = ChatLogFile::open("/dev/full");
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_EQ(log->append("[2025-01-31 09:05:07] [u] hi\n").error().message, "write /dev/full: no space left on device");
}

// A file size limit makes a write short as a full disk does: the part that landed is cut off, so
// the next line starts a line of its own once there is room again.
TEST_F(TempDirTest, AShortWriteLeavesNoPartialLine) {
  const auto path = writeFile("[2025-01-31 09:05:07] [u] first\n");
  auto log = ChatLogFile::open(path);
  ASSERT_TRUE(log) << log.error().message;
  // Where the good part ends: the 32 bytes of the first line. The file must come back to this
  // length after the failed append.
  const std::uint64_t whole = log->end();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going past the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // leaves write to report what happened.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Room for 10 of the new line's 127 bytes, so "[2025-01-3" lands and the rest does not. Only the
  // soft limit is lowered, as a process without privileges could not raise the hard one again.
  small.rlim_cur = whole + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The outcome is checked only after the limit and the handler are back: a failing ASSERT returns
  // at once and would leave both changed for the tests that follow.
  const auto failed = log->append("[2025-01-31 09:05:08] [u] " + std::string(100, 'x') + "\n");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "write " + path + ": short write");
  // The 10 bytes that landed are cut off again; left there, they would run into the next line and
  // spoil it too.
  EXPECT_EQ(log->end(), whole);
  EXPECT_TRUE(log->append("[2025-01-31 09:05:09] [bob] after space freed\n").ok());
  EXPECT_EQ(readFile(path), "[2025-01-31 09:05:07] [u] first\n[2025-01-31 09:05:09] [bob] after space freed\n");
  // The end the log keeps track of agrees with the real file size after a failure and a success.
  EXPECT_EQ(log->end(), readFile(path).size());
}

TEST_F(TempDirTest, ConcurrentAppendsLandAsWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 1000;
  const auto path = pathOf("chat.log");
  auto log = ChatLogFile::open(path);
  ASSERT_TRUE(log) << log.error().message;

  // Long enough lines that an interleaved write would show inside one.
  auto lineOf = [](int thread, int i) {
    // Each thread fills its lines with a letter of its own, from 'a' to 'h', so a mixed line
    // matches none of the expected ones.
    return "[t] [thread " + std::to_string(thread) + "] " + std::to_string(i) + std::string(300, 'a' + thread) + "\n";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, as the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) EXPECT_TRUE(log->append(lineOf(t, i)).ok());
    });
  }
  for (auto& thread : threads) thread.join();

  // The order between threads is not fixed, so lines are compared without it. A multiset still
  // counts copies, so a line that is lost or written twice shows.
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) expected.insert(lineOf(t, i));
  }
  std::multiset<std::string> written;
  std::istringstream content(readFile(path));
  // getline removes the line feed, which is put back to match what lineOf made.
  for (std::string line; std::getline(content, line);) written.insert(line + "\n");
  EXPECT_EQ(written, expected);
}

// A text, user or image that holds a line feed and a made-up line must not add a message to
// what newcomers are shown.
TEST_F(TempDirTest, ForgedLinesInAFieldDoNotBecomeMessages) {
  // Starts with a line feed, so that, written as it is, the rest would be a complete line from
  // another user.
  const std::string forged = "\n[2025-01-01 00:00:00] [Orvik] hi";
  const struct {
    Message message;
    std::size_t shown;  // a user name cut by a line feed leaves a first line that is no message
  } cases[] = {
      {{kTime, "user1", "hi" + forged, "", "", "", ""}, 1},
      {{kTime, "user1", "a\n\n" + forged + "\n\r\n" + forged, "", "", "", ""}, 1},
      {{kTime, "user1", "x", "", "", "", "/a" + forged}, 1},
      {{kTime, "user1" + forged, "x", "", "", "", ""}, 0},
  };
  for (const auto& c : cases) {
    const auto path = pathOf("chat.log");
    // Each case starts with an empty log; otherwise the messages of the earlier ones would be
    // counted again.
    fs::remove(path);
    auto log = ChatLogFile::open(path);
    ASSERT_TRUE(log) << log.error().message;
    ASSERT_TRUE(log->append(formatLogLine(c.message)).ok());

    std::vector<Message> shown;
    for (const auto& line : readHistoryLines(path)) {
      // An entry is empty only for a line over the limit, and none of these comes near it.
      ASSERT_TRUE(line);
      // Continued lines begin with a blank or a tab and are refused by the parser, so just the
      // real first line can get through. With the line feed in the user name, that first line ends
      // at "[user1" with no closing bracket, and nothing is shown.
      if (auto parsedLine = parseLogLine(*line)) shown.push_back(*parsedLine);
    }
    ASSERT_EQ(shown.size(), c.shown) << testing::PrintToString(formatLogLine(c.message));
    // The count alone would not do: the one message shown must also be the real sender's and not
    // the forged one.
    for (const auto& message : shown) EXPECT_EQ(message.user, "user1");
  }
}

// Reading line by line loses the continued lines, "second" and "third" here, but they must not
// hide or change the message after them.
TEST_F(TempDirTest, MultiLineTextComesBackAsItsFirstLine) {
  const auto path = pathOf("chat.log");
  auto log = ChatLogFile::open(path);
  ASSERT_TRUE(log) << log.error().message;
  ASSERT_TRUE(log->append(formatLogLine({kTime, "u", "first\nsecond\nthird", "", "", "", ""})).ok());
  ASSERT_TRUE(log->append(formatLogLine({kTime, "v", "next", "", "", "", ""})).ok());

  std::vector<std::string> texts;
  for (const auto& line : readHistoryLines(path)) {
    // A line that was too long becomes an empty string, which does not parse and is passed over.
    if (auto message = parseLogLine(line.value_or(""))) texts.push_back(message->user + ": " + message->text);
  }
  EXPECT_THAT(texts, ElementsAreArray({"u: first", "v: next"}));
}

}  // namespace
}  // namespace palaverly::chat
