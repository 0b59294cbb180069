#pragma once
// SIGHUP, which log-rotation tools send once they have renamed the chat log, reopens it by name;
// it also reads the users file again, as an operator who edited it expects.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace palaverly::chat {
class Hub;
}
namespace palaverly::services {
class People;
}

namespace palaverly::server {

// From its construction on, SIGHUP no longer ends the process: each one reopens the hub's chat
// log and re-reads the users file, and the process log says how that went. It must go before
// the io_context stops running.
class LogRotation {
 public:
  LogRotation(boost::asio::io_context& ioc, chat::Hub& hub, services::People& people);
  LogRotation(const LogRotation&) = delete;
  LogRotation& operator=(const LogRotation&) = delete;

 private:
  void awaitHangup();

  boost::asio::signal_set signals_;
  chat::Hub& hub_;
  services::People& people_;
};

}  // namespace palaverly::server
