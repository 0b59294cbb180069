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

// A cursor into `log` as it stands with `end`: 0, `end`, or an offset just after a line feed
// before `end`. Fails with "bad cursor".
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

struct HistoryPage {
  std::vector<Message> messages;    // oldest first
  std::optional<std::uint64_t> next;  // the cursor that goes on the same way; nullopt at the log's start or end
};

// The messages of the request's lines, as a join's history gives them: a line that is not a
// message, or too long, counts but is left out.
HistoryPage readHistoryPage(const ChatLogFile& log, std::uint64_t end, const HistoryRequest& request);

// {"messages":[message, ...],"next":N or null}, each message as a history frame carries it.
std::string encodeHistoryPage(const HistoryPage& page);

// Ends a page's answer the way both the history's and the search's do: `,"next":N` or
// `,"next":null`, and the closing brace.
std::string finishWithNext(base::JsonWriter& json, std::optional<std::uint64_t> next);

}  // namespace palaverly::chat
