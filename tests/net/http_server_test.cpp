#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "net/router.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> stopServer(HttpServer& server, std::optional<bool>& stopped, asio::io_context& ioc) {
  stopped = co_await server.stop(2s);
  ioc.stop();
}

// The server's stop: a connection between requests is closed at once, one whose handler runs
// when the stop comes answers and is closed as it goes back to reading, and the stop completes
// once both tasks have ended, long before a keep-alive connection's own deadline.
TEST(HttpServerStop, ClosesTheConnectionsBetweenRequestsAndThoseInAHandlerOnceAnswered) {
  asio::io_context ioc;
  Router router;
  std::atomic<bool> handling{false};
  router.handle("/slow", [&handling](HttpExchange& exchange) -> asio::awaitable<void> {
    handling = true;
    asio::steady_timer wait(co_await asio::this_coro::executor, 300ms);
    co_await wait.async_wait(asio::use_awaitable);
    exchange.response().body = "done\n";
  });
  const std::uint16_t port = testing::pickFreePort();
  auto listening = HttpServer::listen(ioc, std::to_string(port), router);
  ASSERT_TRUE(listening) << listening.error().message;
  HttpServer& server = **listening;
  std::optional<base::Result<void>> served;
  std::thread serving([&] { served = server.run(2); });

  auto idle = testing::HttpConnection::connect(port);
  ASSERT_TRUE(idle && idle->send(testing::formatRequest(port, "GET", "/slow")));
  EXPECT_EQ(idle->readResponse().body, "done\n");
  handling = false;
  auto slow = testing::HttpConnection::connect(port);
  ASSERT_TRUE(slow && slow->send(testing::formatRequest(port, "GET", "/slow")));
  while (!handling) std::this_thread::sleep_for(1ms);

  std::optional<bool> stopped;
  const auto began = std::chrono::steady_clock::now();
  asio::co_spawn(ioc, stopServer(server, stopped, ioc), asio::detached);
  EXPECT_TRUE(idle->peerClosed(1s));
  EXPECT_EQ(slow->readResponse().body, "done\n");
  EXPECT_TRUE(slow->peerClosed(1s));
  serving.join();
  EXPECT_EQ(stopped, true);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served);
  EXPECT_FALSE(testing::acceptsConnections(port));
}

}  // namespace
}  // namespace palaverly::net
