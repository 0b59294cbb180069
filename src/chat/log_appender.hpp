#pragma once
// The chat log as the room writes it: appends, where the file ends after the last one, the
// reopen after a rotation, and the stop before the process ends. Every append and reopen happens
// under the fan-out's queue lock as well (its caller's), which is what puts the log's lines and
// the pages' frames in one order; the lock here only makes the readers' accessors safe.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chat/chat_log.hpp"

namespace palaverly::chat {

class LogAppender {
 public:
  explicit LogAppender(ChatLogFile log);
  LogAppender(const LogAppender&) = delete;
  LogAppender& operator=(const LogAppender&) = delete;

  struct Appended {
    base::Result<void> written;  // a failure is counted and kept for health(), not retried
    std::uint64_t end;           // where the file ends now
  };
  // Appends one whole line (nothing once stopped); the message it holds still reaches the pages
  // whether or not this worked.
  Appended append(std::string_view line);

  // Opens the log anew by its name (creating it if it is gone); the appends that follow go to
  // the new file, whose end this returns. On failure they stay with the file in hand.
  base::Result<std::uint64_t> reopen();

  // The file the appends go to now; its end() is where the log ends after the last append. One
  // handed out stays open as long as its holder keeps it, after a reopen too.
  std::shared_ptr<const ChatLogFile> file() const;

  // Waits for an append in progress and lets no other start, so that the process may end at
  // once with only whole lines in the log.
  void stop();

  // Fails with the reason while the last append failed, until one goes in again.
  base::Result<void> health() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ChatLogFile> file_;
  bool stopped_ = false;
  std::string failure_;  // why the last append failed; empty once one went in
};

}  // namespace palaverly::chat
