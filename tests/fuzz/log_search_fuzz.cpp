// The log read by cursors, and searched: pages walked back and forth with their next cursors,
// and a search walked to the log's start, against a plain forward split of the file in which
// every line is parsed, continuation lines joined to the message line before them, and, for
// the search, each line's user and text folded in full.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "chat/chat_log.hpp"
#include "chat/log_pages.hpp"
#include "chat/log_search.hpp"
#include "fuzz_check.hpp"

namespace chat = palaverly::chat;
using palaverly::fuzz::check;

namespace {

// A log file of this process's own, in a directory made for it and removed at exit.
const std::string& logPath() {
  static const std::string path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "palaverly-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "cannot make a temporary directory");
    static const std::string dir = pattern;
    std::atexit([] { std::filesystem::remove_all(dir); });
    return dir + "/chat.log";
  }();
  return path;
}

struct Line {
  std::uint64_t start;
  std::string_view text;  // without its line feed
};

// The file's lines front to back: the final line feed ends a line rather than starting one.
std::vector<Line> splitLines(std::string_view content) {
  std::vector<Line> lines;
  std::uint64_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? content.size() : end;
    lines.push_back({start, content.substr(start, stop - start)});
    start = stop + 1;
  }
  return lines;
}

std::string_view withoutCR(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A message as the split finds it: where its first line starts, its room and its whole text.
struct Expected {
  std::uint64_t start;
  std::string room;
  std::string text;
  std::vector<std::size_t> lines;  // its lines, as places in the split
};

// Message lines and the continuation lines that follow them; a continuation line after
// anything else, or a line too long for a history, is no part of a message, and a message with
// a line too long is none.
std::vector<Expected> messagesOf(const std::vector<Line>& lines) {
  std::vector<Expected> messages;
  bool open = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = lines[i].text;
    const bool tooLong = text.size() > chat::kLongestLogLine;
    if (chat::isContinuationLine(text)) {
      if (!open) continue;
      if (tooLong) {
        messages.pop_back();
        open = false;
        continue;
      }
      chat::appendContinuation(messages.back().text, withoutCR(text));
      messages.back().lines.push_back(i);
      continue;
    }
    open = false;
    if (tooLong) continue;
    if (const auto fields = chat::logLineFields(withoutCR(text))) {
      messages.push_back({lines[i].start, chat::roomOf(*fields), std::string(fields->text), {i}});
      open = true;
    }
  }
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Small pages, blocks and bounds, so that lines straddle them in every way.
  const std::size_t limit = 1 + data[0] % 6;
  const std::size_t maxLineBytes = 8 + data[1] % 90;
  const std::uint64_t scanBytes = 1 + data[2] % 200;
  std::string_view rest = palaverly::fuzz::asText(data + 3, size - 3);
  const std::string needle(palaverly::fuzz::takeLine(rest));
  const std::string_view content = rest;

  const int fd = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "cannot write the log");
  check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "short write");
  ::close(fd);
  auto log = chat::ChatLogFile::open(logPath());
  check(static_cast<bool>(log), "cannot open the log");
  const std::uint64_t end = log->end();
  const auto lines = splitLines(content);

  // Every message once and whole, walking back from the end and forth from the start.
  const std::vector<Expected> expectedMessages = messagesOf(lines);
  std::vector<std::string> messages;
  for (const auto& message : expectedMessages) messages.push_back(message.room + "|" + message.text);
  for (const bool forwards : {false, true}) {
    std::vector<std::string> walked;
    std::optional<std::uint64_t> cursor = forwards ? 0 : end;
    for (std::size_t pages = 0; cursor && pages <= lines.size() + 1; ++pages) {
      check(log->isMessageStart(*cursor, end), "a next cursor is not a message's start");
      const auto page = chat::readHistoryPage(*log, end, {forwards, *cursor, limit});
      std::vector<std::string> texts;
      for (const auto& message : page.messages) texts.push_back(message.room + "|" + message.text);
      walked.insert(forwards ? walked.end() : walked.begin(), texts.begin(), texts.end());
      check(!page.next || (forwards ? *page.next > *cursor : *page.next < *cursor), "a page does not move on");
      cursor = page.next;
    }
    check(!cursor, "the walk does not end");
    check(walked == messages, forwards ? "walking forth misses or repeats a message" : "walking back misses or repeats a message");
  }

  if (needle.empty()) return 0;
  const std::string folded = palaverly::base::foldCaseFull(needle);
  const auto holds = [&](std::string_view text) {
    return palaverly::base::foldCaseFull(text).find(folded) != std::string::npos;
  };
  std::vector<std::uint64_t> expected;
  for (auto it = expectedMessages.rbegin(); it != expectedMessages.rend(); ++it) {
    bool found = false;
    for (const std::size_t i : it->lines) {
      const std::string_view line = lines[i].text;
      if (line.size() > maxLineBytes) continue;  // longer than the search keeps
      if (chat::isContinuationLine(line)) {
        found = found || holds(withoutCR(line).substr(1));
      } else if (const auto fields = chat::logLineFields(withoutCR(line))) {
        found = found || holds(fields->user) || holds(fields->text);
      }
    }
    if (found) expected.push_back(it->start);
  }
  std::vector<std::uint64_t> found;
  std::optional<std::uint64_t> before = end;
  for (std::size_t requests = 0; before && requests <= lines.size() + 1; ++requests) {
    const auto page = chat::searchLog(*log, {needle, *before, limit, {}}, {scanBytes, 1, maxLineBytes});
    check(page.hits.size() <= limit, "a search gives more than its limit");
    check(!page.next || *page.next < *before, "a search does not move on");
    for (const auto& hit : page.hits) found.push_back(hit.cursor);
    before = page.next;
  }
  check(!before, "the search does not reach the start");
  check(found == expected, "the search misses or adds a message");
  return 0;
}
