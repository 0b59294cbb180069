#pragma once
// SIGHUP, which log-rotation tools send once they have renamed the chat log, reopens it by name;
// it also reads the users file again, as an operator who edited it expects.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>

namespace palaverly::base {
class DoneSignal;
}
namespace palaverly::chat {
class Hub;
}
namespace palaverly::services {
class People;
}

namespace palaverly::server {

// From its construction on, SIGHUP no longer ends the process: each one reopens the hub's chat
// log and re-reads the users file, and the process log says how that went, until stop().
class LogRotation {
 public:
  LogRotation(boost::asio::io_context& ioc, chat::Hub& hub, services::People& people);
  LogRotation(const LogRotation&) = delete;
  LogRotation& operator=(const LogRotation&) = delete;
  ~LogRotation();

  // A SIGHUP from now on is left unhandled by this set (the process's stop ignores it);
  // completes once a reopen under way has ended (true), or after `bound` (false).
  boost::asio::awaitable<bool> stop(std::chrono::steady_clock::duration bound);

 private:
  void awaitHangup();

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::signal_set signals_;  // on strand_ only
  bool stopped_ = false;             // on strand_
  std::shared_ptr<base::DoneSignal> ended_;
  chat::Hub& hub_;
  services::People& people_;
};

}  // namespace palaverly::server
