#include "server/log_rotation.hpp"

#include <signal.h>

#include "chat/hub.hpp"
#include "server/users_file_watch.hpp"

namespace palaverly::server {

LogRotation::LogRotation(boost::asio::io_context& ioc, chat::Hub& hub, services::People& people)
    : signals_(ioc, SIGHUP), hub_(hub), people_(people) {
  awaitHangup();
}

void LogRotation::awaitHangup() {
  signals_.async_wait([this](const boost::system::error_code& error, int) {
    if (error) return;  // the set is going away
    // A failure is in the process log already, and the appends go on to the old file.
    (void)hub_.reopenLog();
    rereadUsersFile(people_);
    awaitHangup();
  });
}

}  // namespace palaverly::server
