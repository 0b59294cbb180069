#pragma once
// Pages of the chat log older than a join's history, or around a place in it, for a page that
// scrolls back: which lines a request names, and the messages of those lines. A place in the
// log is a cursor, the byte offset of a line start in the file the hub appends to.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "chat/chat_log.hpp"
#include "chat/message.hpp"

namespace palaverly::chat {

constexpr std::size_t kHistoryPageLines = 100;
constexpr std::size_t kMostPageLines = 500;

// A decimal count or offset as a query carries it: digits only (no sign, no blank), and no
// more than fit; nullopt otherwise.
std::optional<std::uint64_t> parseDecimal(std::string_view text);

// A cursor into `log` as it stands with `end`: 0, `end`, or the start of a message's first line
// before `end` (a line start that is no continuation line). Fails with "bad cursor".
base::Result<std::uint64_t> parseLogCursor(const ChatLogFile& log, std::uint64_t end, std::string_view text);

// A limit from 1 to `most`, `fallback` when absent. Fails with "bad limit".
base::Result<std::size_t> parseLimit(const std::optional<std::string>& text, std::size_t fallback, std::size_t most);

struct HistoryRequest {
  bool forwards = false;  // the lines from the cursor on, rather than those before it
  std::uint64_t cursor = 0;
  std::size_t lines = kHistoryPageLines;
};

// The request that the query's "before", "after" and "limit" (nullopt when absent) name, with
// `end` where the log ends now (and where "before" defaults to). Fails with the text the
// client is answered: "bad cursor", "bad limit", "before and after together".
base::Result<HistoryRequest> historyRequestFrom(const ChatLogFile& log, std::uint64_t end,
                                                const std::optional<std::string>& before,
                                                const std::optional<std::string>& after,
                                                const std::optional<std::string>& limit);

// Whole messages read from the log, oldest first, with where their lines lie: `first` is where
// the oldest one's first line starts, `end` where the line after the newest one starts.
struct LoggedMessages {
  std::vector<Message> messages;
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// Folds lines into messages: a message line and the continuation lines after it make one
// message, its text whole. A continuation line with no message line before it is left out, and
// so is a message with a line too long to keep.
void appendMessagesOf(const LogLines& lines, std::vector<Message>& out);

// The messages of the `lines` lines before `before` (a message start), each whole: a message
// that the window's start cuts is read back to its first line, so `first` is a message start.
LoggedMessages messagesBefore(const ChatLogFile& log, std::uint64_t before, std::size_t lines);
// The messages of the `lines` lines from `from` (a message start) on, not past `end`, each
// whole: the last one is read to its end, so `end` is a message start.
LoggedMessages messagesFrom(const ChatLogFile& log, std::uint64_t from, std::uint64_t end, std::size_t lines);

struct HistoryPage {
  std::vector<Message> messages;    // oldest first
  std::optional<std::uint64_t> next;  // the cursor that goes on the same way; nullopt at the log's start or end
};

// The messages of the request's lines, as a join's history gives them: a line that is not a
// message, or too long, counts but is left out; the request's `lines` counts lines, and a page
// is widened to whole messages at its edge, so it always holds whole messages.
HistoryPage readHistoryPage(const ChatLogFile& log, std::uint64_t end, const HistoryRequest& request);

// {"messages":[message, ...],"next":N or null}, each message as a history frame carries it.
std::string encodeHistoryPage(const HistoryPage& page);

// Ends a page's answer the way both the history's and the search's do: `,"next":N` or
// `,"next":null`, and the closing brace.
std::string finishWithNext(base::JsonWriter& json, std::optional<std::uint64_t> next);

}  // namespace palaverly::chat
