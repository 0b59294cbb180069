#include "server/keep_alive.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/spawn_detached.hpp"

namespace palaverly::server {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> pingEvery(chat::Hub& hub, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Rounds keep to the interval's beat: a round that runs late does not push the next ones.
  auto next = asio::steady_timer::clock_type::now();
  for (;;) {
    next += interval;
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    hub.pingPages();
  }
}

}  // namespace

void startKeepAlive(asio::io_context& ioc, chat::Hub& hub, std::chrono::milliseconds interval) {
  base::spawnDetached(ioc.get_executor(), pingEvery(hub, interval), "keep-alive pings");
}

}  // namespace palaverly::server
