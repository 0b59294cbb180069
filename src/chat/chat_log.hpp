#pragma once
// The chat log: one line per message, "[timestamp] [user] text", appended by every session
// and read back from its end to give a newcomer the recent history.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/message.hpp"

namespace palaverly::chat {

// The message's line, line feed included. A line feed inside a field is followed by a blank,
// so that no continuation line can be read back as a message of its own.
std::string formatLogLine(const Message& message);

// The message of one line (without its line feed): timestamp, user and text only; nullopt for
// a line that is not one.
std::optional<Message> parseLogLine(std::string_view line);

// The log opened for appending; each append lands in the file as one whole line, also when
// many threads append at once, so it needs no lock.
class ChatLogFile {
 public:
  // Sets `error` to "open <path>: <reason>" and returns nullopt when the file cannot be opened.
  static std::optional<ChatLogFile> open(const std::string& path, std::string& error);

  ChatLogFile(ChatLogFile&& other) noexcept;
  ChatLogFile& operator=(ChatLogFile&& other) noexcept;
  ChatLogFile(const ChatLogFile&) = delete;
  ChatLogFile& operator=(const ChatLogFile&) = delete;
  ~ChatLogFile();

  // Writes the line with a single write. Returns why the line did not land whole ("write
  // <path>: <reason>", or "... short write" when only part of it did), or nullopt.
  std::optional<std::string> append(std::string_view line) const;

 private:
  ChatLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// One line of the history: its text, or nullopt for a line too long to be kept.
using HistoryLine = std::optional<std::string>;

constexpr std::size_t kHistoryBlockBytes = 64 * 1024;

// The last `count` lines of the file, oldest first, read backwards from its end in blocks of
// `blockBytes`, so the cost does not grow with the log. A trailing CR is dropped from each line;
// a line of more than `maxLineBytes` bytes (CR included) comes back empty and is never held in
// memory. A file that cannot be opened has no lines.
std::vector<HistoryLine> readHistoryLines(const std::string& path, std::size_t count = 100,
                                          std::size_t maxLineBytes = 65535,
                                          std::size_t blockBytes = kHistoryBlockBytes);

}  // namespace palaverly::chat
