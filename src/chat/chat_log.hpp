#pragma once
// The chat log: one line per message, "[timestamp] [user] text", appended by every session
// and read back from its end to give a newcomer the recent history.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "chat/message.hpp"

namespace palaverly::chat {

// The message's line, line feed included. A line feed inside a field is followed by a blank,
// so that no continuation line can be read back as a message of its own.
std::string formatLogLine(const Message& message);

// The message of one line (without its line feed): timestamp, user and text only; nullopt for
// a line that is not one.
std::optional<Message> parseLogLine(std::string_view line);

// One line of the history: its text, or nullopt for a line too long to be kept.
using HistoryLine = std::optional<std::string>;

constexpr std::size_t kHistoryBlockBytes = 64 * 1024;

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
  // write" when only part of it landed.
  base::Result<void> append(std::string_view line);

  // Where the file ends after the last append: every line before it is whole and was written
  // by an append that returned (or was there when the file was opened).
  std::uint64_t end() const { return end_.load(std::memory_order_relaxed); }

  // readHistoryLines for this file, up to byte `end`; safe while another thread appends.
  std::vector<HistoryLine> historyLines(std::size_t count, std::size_t maxLineBytes, std::size_t blockBytes,
                                        std::uint64_t end) const;

  const std::string& path() const { return path_; }

 private:
  ChatLogFile(base::UniqueFd fd, std::string path, std::uint64_t end)
      : fd_(std::move(fd)), path_(std::move(path)), end_(end) {}

  base::UniqueFd fd_;
  std::string path_;
  std::atomic<std::uint64_t> end_{0};
};

// The last `count` lines of the file before byte `end` (its end, when it is shorter), oldest
// first, read backwards in blocks of `blockBytes`, so the cost does not grow with the log. A trailing CR is dropped from each line;
// a line of more than `maxLineBytes` bytes (CR included) comes back empty and is never held in
// memory. A file that cannot be opened has no lines.
std::vector<HistoryLine> readHistoryLines(const std::string& path, std::size_t count = 100,
                                          std::size_t maxLineBytes = 65535,
                                          std::size_t blockBytes = kHistoryBlockBytes,
                                          std::uint64_t end = UINT64_MAX);

}  // namespace palaverly::chat
