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
  // Counted from the end of the round before: a round that runs late must not make the next
  // one follow at once, or pages would be closed for not answering a ping just sent.
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    hub.pingPages();
  }
}

}  // namespace

void startKeepAlive(asio::io_context& ioc, chat::Hub& hub, std::chrono::milliseconds interval) {
  base::spawnDetached(ioc.get_executor(), pingEvery(hub, interval), "keep-alive pings");
}

}  // namespace palaverly::server
