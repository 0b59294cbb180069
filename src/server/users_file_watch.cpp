#include "server/users_file_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/process_log.hpp"
#include "base/spawn_detached.hpp"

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

asio::awaitable<void> checkEverySecond(services::People& people) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kCheckInterval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Each state of the file is read once, so a file that stays broken is reported once.
    if (auto read = people.reloadIfChanged()) report(people, *read);
  }
}

}  // namespace

void watchUsersFile(asio::io_context& ioc, services::People& people) {
  if (!people.active()) return;
  base::spawnDetached(ioc.get_executor(), checkEverySecond(people), "users file watch");
}

void rereadUsersFile(services::People& people) {
  if (!people.active()) return;
  report(people, people.reload());
}

}  // namespace palaverly::server
