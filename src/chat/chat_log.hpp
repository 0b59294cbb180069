#pragma once
// The chat log: one line per message, "[timestamp] [user] text", appended by every session
// and read back from its end to give a newcomer the recent history. A message outside the group
// carries its room as "[room: NAME] " before its text; a text with line breaks goes on in
// continuation lines, each starting with a blank (after a line feed) or a tab (after a carriage
// return), so that no line of the file is ever part of another and none reads as a message.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "chat/message.hpp"

namespace palaverly::chat {

// The message's lines, the last line feed included: "[timestamp] [user] " and, for a room other
// than the group, "[room: NAME] " (a "]" or "\\" in the name, or a control byte, escaped with a
// backslash); then the text, whose line feeds and carriage returns become a line feed followed
// by a blank or a tab. A text that starts like a room marker (backslashes, then "[room: ") gets
// one more backslash in front, so that no text can put its message in another room.
std::string formatLogLine(const Message& message);

// The message of one line (without its line feed): timestamp, user, room (empty for the group,
// so that a group message reads back as it always has) and the text of that line; nullopt for
// a line that is not one.
std::optional<Message> parseLogLine(std::string_view line);

// The fields of a message line, pointing into it; nullopt when parseLogLine would give none.
struct LogLineFields {
  std::string_view timestamp;
  std::string_view user;
  std::string_view room;  // the room marker's name as written, empty for the group
  std::string_view text;  // the first line's text, its escape taken off
};
std::optional<LogLineFields> logLineFields(std::string_view line);

// The room of a message line's fields: the marker's name unescaped; empty for the group.
std::string roomOf(const LogLineFields& fields);

// Whether a line goes on with the text of the message line before it.
inline bool isContinuationLine(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}
// Adds a continuation line to the text it goes on: the line break it stands for, then the rest.
void appendContinuation(std::string& text, std::string_view line);

// One line of the history: its text, or nullopt for a line too long to be kept.
using HistoryLine = std::optional<std::string>;

// Consecutive lines of the log, oldest first, and where they lie: `first` is the offset of the
// first one's start, `end` the offset just after the last one (its line feed included). With no
// lines both are where the reading started.
struct LogLines {
  std::vector<HistoryLine> lines;
  // For each line, whether it is a continuation line: known also for a line too long to keep.
  std::vector<bool> continued;
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

constexpr std::size_t kHistoryBlockBytes = 64 * 1024;
// The most bytes a message's lines may span for a reader to give it back: a message of the
// largest page frame, every byte a line feed, with its first line's fields. A longer one, like a
// line too long, is never shown.
constexpr std::uint64_t kLongestLoggedMessage = (std::uint64_t{33} << 20);
// The longest line the history reads; a longer one is never held, and never shown.
constexpr std::size_t kLongestLogLine = 65535;

// The log opened for appending. Each append lands in the file as one whole line; the hub makes
// its appends one at a time, so that it knows where the file ends after each of them. History
// is read through the same descriptor, so once the file is renamed away it still reads the lines
// the appends wrote, never those of a file that now has its name.
class ChatLogFile {
 public:
  // Fails with "open <path>: <reason>" when the file cannot be opened.
  static base::Result<ChatLogFile> open(const std::string& path);

  ChatLogFile(ChatLogFile&& other) noexcept;
  ChatLogFile& operator=(ChatLogFile&& other) noexcept;
  ChatLogFile(const ChatLogFile&) = delete;
  ChatLogFile& operator=(const ChatLogFile&) = delete;

  // Writes the line with a single write. Fails with "write <path>: <reason>", or "... short
  // write" when only part of it landed: that part is then cut off again, so the file ends with
  // a whole line (if the cut fails, the next append starts with a line feed).
  base::Result<void> append(std::string_view line);

  // Where the file ends after the last append: every line before it is whole and was written
  // by an append that returned (or was there when the file was opened).
  std::uint64_t end() const { return end_.load(std::memory_order_relaxed); }

  // The last `count` lines before byte `before` (the file's end, when it is shorter), oldest
  // first, read backwards in blocks of `blockBytes`, so the cost does not grow with the log, with
  // where the first of them starts: the place to read on backwards from. A trailing CR is
  // dropped from each line; a line of more than `maxLineBytes` bytes (CR included) comes back
  // empty and is never held in memory. Safe while another thread appends.
  LogLines linesBefore(std::uint64_t before, std::size_t count, std::size_t maxLineBytes,
                       std::size_t blockBytes) const;
  // Up to `count` lines from `from` (a line start) on, not past `end`, read forwards under the
  // same rules; LogLines::end is where the line after them starts.
  LogLines linesFrom(std::uint64_t from, std::uint64_t end, std::size_t count, std::size_t maxLineBytes,
                     std::size_t blockBytes) const;

  // Whether a line starts at `offset`: 0, `end` itself, or just after a line feed before `end`.
  bool isLineStart(std::uint64_t offset, std::uint64_t end) const;
  // Whether a message's first line, the file's start or the end is at `offset`: a line start
  // that is not inside a message.
  bool isMessageStart(std::uint64_t offset, std::uint64_t end) const;

  // Where the message that the line at `lineStart` belongs to begins: `lineStart` itself unless
  // that is a continuation line. nullopt when the message reaches back further than
  // kLongestLoggedMessage bytes, or the file cannot be read.
  std::optional<std::uint64_t> messageStart(std::uint64_t lineStart) const;
  // The first line start at or after `lineStart` (a line start) that is no continuation line:
  // where the message that goes on there ends. `end` when the log ends first.
  std::uint64_t messageEnd(std::uint64_t lineStart, std::uint64_t end) const;

  // Called with the whole lines of one block read backwards, `start` being where they start.
  using RunVisitor = std::function<bool(std::uint64_t start, std::string_view lines)>;
  // Hands `visit` the lines before `before` (a line start) in runs, newest run first: each run is
  // the whole lines of one block of at most `blockBytes`, ending where the run visited before it
  // starts (the first at `before`). A line longer than a block is passed over unseen. Once a run
  // has been visited, no byte more than `scanBytes` before `before` is read; the first may reach
  // further, so that every scan moves on. Stops when `visit` returns false or at the bound, and
  // returns where the oldest run visited starts: 0 once the file's start is reached.
  std::uint64_t scanBackwards(std::uint64_t before, std::uint64_t scanBytes, std::size_t blockBytes,
                              const RunVisitor& visit) const;

  const std::string& path() const { return path_; }

 private:
  ChatLogFile(base::UniqueFd fd, std::string path, std::uint64_t end)
      : fd_(std::move(fd)), path_(std::move(path)), end_(end) {}

  base::UniqueFd fd_;
  std::string path_;
  std::atomic<std::uint64_t> end_{0};
  // The file ends with part of a line that could not be cut off. Atomic, as end_ is: appends may
  // come from several threads at once, though the hub makes them one at a time.
  std::atomic<bool> partialLine_{false};
};

}  // namespace palaverly::chat
