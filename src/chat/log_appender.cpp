/*
 * Keeps the current log file behind a shared pointer and one mutex, under which appends, reopens,
 * the stop and the health check take turns. The outcome of each append is remembered as a text,
 * which health() turns into an error.
 */
#include "chat/log_appender.hpp"

#include <utility>

#include "base/metrics.hpp"

namespace palaverly::chat {

LogAppender::LogAppender(ChatLogFile log) : file_(std::make_shared<ChatLogFile>(std::move(log))) {}

LogAppender::Appended LogAppender::append(std::string_view line) {
  std::lock_guard lock(mu_);
  // Reports success with the end unchanged, and leaves an earlier failure standing.
  if (stopped_) return {{}, file_->end()};
  Appended appended{file_->append(line), 0};
  appended.end = file_->end();
  if (!appended.written) {
    base::Metrics::add(base::metrics().logWriteFailures);
    failure_ = appended.written.error().message;
  } else {
    base::Metrics::add(base::metrics().messagesLogged);
    if (!failure_.empty()) failure_.clear();
  }
  return appended;
}

base::Result<std::uint64_t> LogAppender::reopen() {
  std::lock_guard lock(mu_);
  auto reopened = ChatLogFile::open(file_->path());
  if (!reopened) return std::move(reopened).error();
  // Replaces the pointer, not the file object, so holders of the old one keep reading it.
  // `failure_` stays until an append succeeds.
  file_ = std::make_shared<ChatLogFile>(std::move(*reopened));
  return file_->end();
}

std::shared_ptr<const ChatLogFile> LogAppender::file() const {
  std::lock_guard lock(mu_);
  return file_;
}

void LogAppender::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

base::Result<void> LogAppender::health() const {
  std::lock_guard lock(mu_);
  if (!failure_.empty()) return base::failure(base::ErrorKind::unavailable, "chat log not written: " + failure_);
  return {};
}

}  // namespace palaverly::chat
