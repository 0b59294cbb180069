/*
 * Turns a client's query strings into a stretch of log lines, and that stretch into whole messages
 * plus a cursor to go on from. historyRequestFrom has to run first, because readHistoryPage uses
 * the cursor and line count unchecked. The read widens its window to message borders before
 * appendMessagesOf folds the lines, and encodeHistoryPage writes the result. Nothing is kept
 * between calls: the place in the log travels in the cursor. The log search shares the parsing,
 * the folding and the JSON ending.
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
  // Digits alone can still overflow: 18446744073709551616, one more than 64 bits hold, ends here
  // with an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

base::Result<std::uint64_t> parseLogCursor(const ChatLogFile& log, std::uint64_t end, std::string_view text) {
  const auto cursor = parseDecimal(text);
  if (!cursor || !log.isMessageStart(*cursor, end)) return base::failure(base::ErrorKind::badRequest, "bad cursor");
  return *cursor;
}

base::Result<std::size_t> parseLimit(const std::optional<std::string>& text, std::size_t fallback, std::size_t most) {
  if (!text) return fallback;
  const auto limit = parseDecimal(*text);
  if (!limit || *limit == 0 || *limit > most) return base::failure(base::ErrorKind::badRequest, "bad limit");
  return static_cast<std::size_t>(*limit);
}

base::Result<HistoryRequest> historyRequestFrom(const ChatLogFile& log, std::uint64_t end,
                                                const std::optional<std::string>& before,
                                                const std::optional<std::string>& after,
                                                const std::optional<std::string>& limit) {
  // Refused first, so that below at most one of the two is set and picking `before` or else
  // `after` is unambiguous.
  if (before && after) return base::failure(base::ErrorKind::badRequest, "before and after together");
  HistoryRequest request;
  auto lines = parseLimit(limit, kHistoryPageLines, kMostPageLines);
  if (!lines) return std::move(lines).error();
  request.lines = *lines;
  request.forwards = after.has_value();
  // With neither cursor given this stands, and the request means the newest lines, read backwards
  // from the end.
  request.cursor = end;
  if (before || after) {
    auto cursor = parseLogCursor(log, end, before ? *before : *after);
    if (!cursor) return std::move(cursor).error();
    request.cursor = *cursor;
  }
  return request;
}

void appendMessagesOf(const LogLines& lines, std::vector<Message>& out) {
  out.reserve(out.size() + lines.lines.size());
  // The message whose lines are being read is out's last while `open`, built in place.
  bool open = false;
  for (std::size_t i = 0; i < lines.lines.size(); ++i) {
    const HistoryLine& line = lines.lines[i];
    if (!lines.continued[i]) {
      // Closed before the line is judged: if it is missing or does not parse, its continuation
      // lines are skipped instead of joining the previous message.
      open = false;
      if (!line) continue;
      auto message = parseLogLine(*line);
      if (!message) continue;
      out.push_back(std::move(*message));
      open = true;
      continue;
    }
    if (!open) continue;
    if (!line || out.back().text.size() + line->size() > kLongestLoggedMessage) {
      out.pop_back();  // a message is given whole or not at all
      open = false;
      continue;
    }
    appendContinuation(out.back().text, *line);
  }
}

namespace {

// `more` must start where `to` ends, since only `to.end` moves and `to.first` stays. Both vectors
// grow together because appendMessagesOf reads them by the same index.
void appendLines(LogLines& to, LogLines&& more) {
  to.lines.insert(to.lines.end(), std::make_move_iterator(more.lines.begin()), std::make_move_iterator(more.lines.end()));
  to.continued.insert(to.continued.end(), more.continued.begin(), more.continued.end());
  to.end = more.end;
}

constexpr std::size_t kEveryLine = SIZE_MAX;

}  // namespace

// Example: a message has lines at 100, 140 and 160, and `before` is 200. Two lines reach back to
// 140, a continuation, so 100 to 140 is read as well and `first` becomes 100.
LoggedMessages messagesBefore(const ChatLogFile& log, std::uint64_t before, std::size_t lines) {
  LogLines read = log.linesBefore(before, lines, kLongestLogLine, kHistoryBlockBytes);
  if (!read.lines.empty() && read.continued.front() && read.first > 0) {
    // The window starts inside a message: it reaches back to the message's first line.
    const auto start = log.messageStart(read.first);
    if (start && *start < read.first) {
      LogLines earlier = log.linesFrom(*start, read.first, kEveryLine, kLongestLogLine, kHistoryBlockBytes);
      // Joined only when the second read ends exactly where the window starts; otherwise the
      // message would be folded with lines missing from its middle.
      if (earlier.end == read.first) {
        appendLines(earlier, std::move(read));
        earlier.first = *start;
        read = std::move(earlier);
      }
    } else if (!start) {
      // No first line within reach (a file no append of ours wrote): no cursor goes further back.
      read.first = 0;
    }
  }
  LoggedMessages out;
  out.first = read.first;
  out.end = read.end;
  appendMessagesOf(read, out.messages);
  return out;
}

LoggedMessages messagesFrom(const ChatLogFile& log, std::uint64_t from, std::uint64_t end, std::size_t lines) {
  LogLines read = log.linesFrom(from, end, lines, kLongestLogLine, kHistoryBlockBytes);
  if (read.end < end && !read.lines.empty()) {
    // The window ends inside a message: it reaches on to the message's last line.
    const std::uint64_t messageEnd = log.messageEnd(read.end, end);
    // Equal when the window already stops at a message border. With lines at 100, 140 and 160 and
    // the next message at 200, one line from 100 stops at 140 and is extended to 200.
    if (messageEnd > read.end) {
      appendLines(read, log.linesFrom(read.end, messageEnd, kEveryLine, kLongestLogLine, kHistoryBlockBytes));
    }
  }
  LoggedMessages out;
  out.first = from;
  out.end = read.end;
  appendMessagesOf(read, out.messages);
  return out;
}

// The next page starts at the very offset where this one stopped, so pages neither overlap nor
// leave a gap. A page may have no messages and still a `next`, when none of its lines made a
// message.
HistoryPage readHistoryPage(const ChatLogFile& log, std::uint64_t end, const HistoryRequest& request) {
  HistoryPage page;
  if (request.forwards) {
    LoggedMessages read = messagesFrom(log, request.cursor, end, request.lines);
    page.messages = std::move(read.messages);
    if (read.end < end) page.next = read.end;
  } else {
    LoggedMessages read = messagesBefore(log, request.cursor, request.lines);
    page.messages = std::move(read.messages);
    if (read.first > 0) page.next = read.first;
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

// Expects the writer inside the page's object with the array already closed, and takes the
// finished text out of it, so this call comes last.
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
