#include "server/users_file_watch.hpp"

#include <chrono>

#include "base/process_log.hpp"

namespace palaverly::server {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kCheckInterval(1);

void report(const services::People& people, const base::Result<std::size_t>& read) {
  if (read) {
    base::logLine("users file " + people.path().string() + " re-read: " + std::to_string(*read) + " people");
  } else {
    base::logLine("users file not re-read, the people stay as they were: " + read.error().message);
  }
}

}  // namespace

std::unique_ptr<Ticker> watchUsersFile(asio::io_context& ioc, services::People& people) {
  if (!people.active()) return nullptr;
  return std::make_unique<Ticker>(ioc.get_executor(), kCheckInterval, [&people] {
    // Each state of the file is read once, so a file that stays broken is reported once.
    if (auto read = people.reloadIfChanged()) report(people, *read);
  });
}

void rereadUsersFile(services::People& people) {
  if (!people.active()) return;
  report(people, people.reload());
}

}  // namespace palaverly::server
