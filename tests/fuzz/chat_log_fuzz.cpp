// The chat log as it is read back: history lines found backwards from the end in blocks, and
// each line parsed as a message. The reader is checked against a plain forward split; and a
// message made of the input, written and read back, is the message sent, room and text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_log.hpp"
#include "chat/log_pages.hpp"
#include "chat/names.hpp"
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

void writeLog(std::string_view content) {
  const int fd = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "cannot write the log");
  check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "short write");
  ::close(fd);
}

// The last `count` lines read front to back: the final line feed ends a line, a trailing CR
// goes, a line longer than `maxLineBytes` is kept as nullopt.
std::vector<chat::HistoryLine> expectedLines(std::string_view content, std::size_t count, std::size_t maxLineBytes) {
  std::vector<chat::HistoryLine> lines;
  if (content.empty()) return lines;
  if (content.back() == '\n') content.remove_suffix(1);
  for (;;) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (line.size() > maxLineBytes) {
      lines.emplace_back();
    } else {
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.emplace_back(std::string(line));
    }
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Small counts and blocks, so that lines straddle block boundaries in every way.
  const std::size_t count = data[0] % 40;
  const std::size_t maxLineBytes = data[1] % 64;
  const std::size_t blockBytes = 1 + data[2] % 48;
  const std::string_view content = palaverly::fuzz::asText(data + 3, size - 3);

  std::string_view rest = content;
  while (!rest.empty()) {
    const std::string_view line = palaverly::fuzz::takeLine(rest);
    if (auto message = chat::parseLogLine(line)) {
      check(line.starts_with('[') && message->timestamp.size() + message->user.size() + 6 <= line.size(),
            "a parsed message is larger than its line");
    }
  }

  writeLog(content);
  // The hub reads through the descriptor it appends with.
  auto log = chat::ChatLogFile::open(logPath());
  check(static_cast<bool>(log), "cannot open the log for appending");
  const auto got = log->linesBefore(log->end(), count, maxLineBytes, blockBytes).lines;
  check(got == expectedLines(content, count, maxLineBytes), "history lines differ from the log's last lines");

  // The input as a message: its first line the user, its second the room, the rest the text.
  rest = content;
  chat::Message sent;
  sent.timestamp = "2025-01-31 09:05:07";
  sent.user = palaverly::fuzz::takeLine(rest);
  sent.room = palaverly::fuzz::takeLine(rest);
  sent.text = rest;
  if (chat::userNameProblem(sent.user) || chat::roomNameProblem(sent.room)) return 0;
  const std::string line = chat::formatLogLine(sent);
  check(line.find('\r') == std::string::npos, "a carriage return went into the log");
  writeLog(std::string(content.substr(0, content.size() % 7)) + "\n" + line);
  auto written = chat::ChatLogFile::open(logPath());
  check(static_cast<bool>(written), "cannot open the log again");
  const auto back = chat::messagesBefore(*written, written->end(), 1);
  if (line.size() > chat::kLongestLogLine) return 0;  // some line of it may be too long to show
  check(back.messages.size() == 1, "a message did not come back as one");
  const chat::Message& got1 = back.messages.front();
  check(got1.user == sent.user, "the user came back changed");
  check(got1.text == sent.text, "the text came back changed");
  check(got1.room == (sent.room == "group" ? std::string() : sent.room), "the room came back changed");
  return 0;
}
