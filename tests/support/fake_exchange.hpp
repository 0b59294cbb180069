#pragma once
// A request as a route sees it, without a connection: the request, the response the route
// fills in, and a WebSocket handshake that is refused (and says whether it was asked for).
// Header only, for the programs that link net: the support library itself builds on base alone.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <utility>

#include "net/http_exchange.hpp"
#include "net/request_target.hpp"
#include "net/router.hpp"

namespace palaverly::testing {

class FakeExchange final : public net::HttpExchange {
 public:
  explicit FakeExchange(net::HttpRequest request) : request_(std::move(request)) {}
  const net::HttpRequest& request() const override { return request_; }
  net::HttpRequest& request() override { return request_; }
  net::HttpResponse& response() override { return response_; }
  // As the connection does with a handshake it refuses: answered in the error form.
  boost::asio::awaitable<base::Result<std::shared_ptr<net::WebSocketConnection>>> acceptWebSocket() override {
    upgradeAsked_ = true;
    net::writeError(response_, 400, "no WebSocket here");
    co_return base::failure(base::ErrorKind::badRequest, "no WebSocket here");
  }
  bool upgradeAsked() const { return upgradeAsked_; }

 private:
  net::HttpRequest request_;
  net::HttpResponse response_;
  bool upgradeAsked_ = false;
};

// A request of `method` for `target` ("/api/history?limit=2"), from loopback.
inline net::HttpRequest makeRequest(std::string method, std::string target, std::string body = {}) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.body = std::move(body);
  request.clientAddress = "127.0.0.1";
  request.headers.add("Host", "127.0.0.1");
  EXPECT_TRUE(net::fillRequestTarget(request).ok()) << request.target;
  return request;
}

// Runs the route the router picks for the exchange's request, as the connection would, on
// `ioc` until nothing of it is left; an exception from the handler fails the run.
inline void runRoute(const net::Router& router, FakeExchange& exchange, boost::asio::io_context& ioc) {
  auto match = router.match(exchange.request());
  if (match.redirect) {
    exchange.response() = std::move(*match.redirect);
    return;
  }
  if (!match.route) {
    net::writeError(exchange.response(), 404, "404 page not found");
    return;
  }
  // The loop is kept running while the handler awaits work on other threads (a search's scan),
  // and stops with it, whatever else is left queued.
  auto working = boost::asio::make_work_guard(ioc);
  std::exception_ptr thrown;
  boost::asio::co_spawn(ioc, match.route->handler(exchange), [&](std::exception_ptr e) {
    thrown = e;
    working.reset();
    ioc.stop();
  });
  ioc.restart();
  ioc.run();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace palaverly::testing
