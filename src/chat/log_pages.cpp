/*
 * Serves the log in pages, from query text to JSON. historyRequestFrom checks the parameters and
 * yields a cursor, a direction and a line count; readHistoryPage reads those lines and works out
 * the next cursor; encodeHistoryPage writes both out. The first two need the same `end`, so that
 * the bound a cursor was checked against is also the bound of the read while appends go on.
 */
#include "chat/log_pages.hpp"

#include <charconv>

#include "base/json_writer.hpp"

namespace palaverly::chat {

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616, one above the largest value, is refused
  // here rather than wrapped.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

base::Result<std::uint64_t> parseLogCursor(const ChatLogFile& log, std::uint64_t end, std::string_view text) {
  const auto cursor = parseDecimal(text);
  // In a log holding "ab\ncd\n" with `end` 6, the cursors 0, 3 and 6 pass and 4 fails.
  if (!cursor || !log.isLineStart(*cursor, end)) return base::failure("bad cursor");
  return *cursor;
}

base::Result<std::size_t> parseLimit(const std::optional<std::string>& text, std::size_t fallback, std::size_t most) {
  if (!text) return fallback;
  const auto limit = parseDecimal(*text);
  if (!limit || *limit == 0 || *limit > most) return base::failure("bad limit");
  return static_cast<std::size_t>(*limit);
}

base::Result<HistoryRequest> historyRequestFrom(const ChatLogFile& log, std::uint64_t end,
                                                const std::optional<std::string>& before,
                                                const std::optional<std::string>& after,
                                                const std::optional<std::string>& limit) {
  if (before && after) return base::failure("before and after together");
  HistoryRequest request;
  auto lines = parseLimit(limit, kHistoryPageLines, kMostPageLines);
  if (!lines) return std::move(lines).error();
  request.lines = *lines;
  request.forwards = after.has_value();
  // With neither cursor given, reading goes backwards from the end, which yields the newest lines.
  request.cursor = end;
  if (before || after) {
    auto cursor = parseLogCursor(log, end, before ? *before : *after);
    if (!cursor) return std::move(cursor).error();
    request.cursor = *cursor;
  }
  return request;
}

HistoryPage readHistoryPage(const ChatLogFile& log, std::uint64_t end, const HistoryRequest& request) {
  const LogLines lines = request.forwards
                             ? log.linesFrom(request.cursor, end, request.lines, kLongestLogLine, kHistoryBlockBytes)
                             : log.linesBefore(request.cursor, request.lines, kLongestLogLine, kHistoryBlockBytes);
  HistoryPage page;
  page.messages.reserve(lines.lines.size());
  for (const auto& line : lines.lines) {
    // Skipped lines still used up the limit, so a page may hold fewer messages than asked for,
    // even none, while `next` is set; only a null `next` means the end.
    if (!line) continue;
    if (auto message = parseLogLine(*line)) page.messages.push_back(std::move(*message));
  }
  if (request.forwards) {
    if (lines.end < end) page.next = lines.end;
  } else if (lines.first > 0) {
    // The oldest line read starts here, and a backward read stops before its cursor, so the
    // following page neither repeats nor misses a line.
    page.next = lines.first;
  }
  return page;
}

std::string encodeHistoryPage(const HistoryPage& page) {
  base::JsonWriter json;
  json.beginObject().key("messages").beginArray();
  for (const auto& message : page.messages) json.raw(encodeMessage(message));
  json.endArray();
  return finishWithNext(json, page.next);
}

// The caller leaves its object open with any array inside already closed; this closes the object
// and takes the text out of the writer.
std::string finishWithNext(base::JsonWriter& json, std::optional<std::uint64_t> next) {
  json.key("next");
  if (next) {
    json.number(static_cast<std::int64_t>(*next));
  } else {
    json.null();
  }
  return json.endObject().take();
}

}  // namespace palaverly::chat
