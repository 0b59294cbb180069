/*
 * Runs a loop on one strand: wait for SIGHUP, reopen the chat log, read the users file again, wait
 * anew. stop() sets a flag and cancels the wait on that same strand, so neither needs a lock, and
 * then waits for the loop to report its end through ended_.
 */
#include "server/log_rotation.hpp"

#include <signal.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "base/done_signal.hpp"
#include "chat/hub.hpp"
#include "server/users_file_watch.hpp"

namespace palaverly::server {

LogRotation::LogRotation(boost::asio::io_context& ioc, chat::Hub& hub, services::People& people)
    : strand_(boost::asio::make_strand(ioc)),
      signals_(strand_, SIGHUP),
      ended_(base::DoneSignal::make(ioc.get_executor())),
      hub_(hub),
      people_(people) {
  boost::asio::post(strand_, [this] { awaitHangup(); });
}

LogRotation::~LogRotation() = default;

boost::asio::awaitable<bool> LogRotation::stop(std::chrono::steady_clock::duration bound) {
  boost::asio::post(strand_, [this] {
    stopped_ = true;
    signals_.cancel();
  });
  co_return co_await ended_->wait(bound);
}

void LogRotation::awaitHangup() {
  if (stopped_) {
    ended_->set();
    return;
  }
  signals_.async_wait(boost::asio::bind_executor(strand_, [this](const boost::system::error_code& error, int) {
    // A signal already queued when stop() cancels arrives without an error; the flag ends the loop
    // all the same.
    if (error || stopped_) {
      ended_->set();
      return;
    }
    // A failure is in the process log already, and the appends go on to the old file.
    (void)hub_.reopenLog();
    rereadUsersFile(people_);
    awaitHangup();
  }));
}

}  // namespace palaverly::server
