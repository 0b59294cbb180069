// A declared route as the router runs it: the gate first, then the methods, then the handler,
// and whatever fails answered in the error form with the status of its kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/router.hpp"
#include "support/fake_exchange.hpp"

namespace palaverly::net {
namespace {

using testing::FakeExchange;
using testing::makeRequest;

struct Calls {
  int gate = 0;
  int handler = 0;
};

// A route at "/r" whose gate refuses a request carrying "X-Refuse", and whose handler answers
// what the request's "X-Fail" asks for: nothing (200 "done"), or a failure of that kind.
void declare(Router& router, std::vector<std::string> methods, Calls& calls) {
  RouteHandler gate = [&calls](HttpExchange& exchange) -> RouteAnswer {
    ++calls.gate;
    if (!exchange.request().headers.has("X-Refuse")) co_return base::Result<void>();
    exchange.response().headers.set("WWW-Authenticate", "Bearer");
    co_return base::failure(base::ErrorKind::unauthorized, "who are you");
  };
  RouteHandler handler = [&calls](HttpExchange& exchange) -> RouteAnswer {
    ++calls.handler;
    HttpResponse& response = exchange.response();
    // Set before a failure: what the answer says beside its error stays, its own type does not.
    response.headers.set("Content-Type", "application/json");
    response.headers.set("Retry-After", "1");
    if (exchange.request().headers.has("X-Fail")) co_return base::failure(base::ErrorKind::unavailable, "busy");
    writeJson(response, "{}");
    co_return base::Result<void>();
  };
  router.handle({"/r", std::move(methods), std::move(handler), std::move(gate)});
}

HttpRequest withHeader(HttpRequest request, std::string name) {
  request.headers.add(name, "1");
  return request;
}

TEST(RouteDispatch, TheGateAnswersBeforeTheMethodsAndTheMethodsBeforeTheHandler) {
  struct Case {
    const char* name;
    std::vector<std::string> methods;
    HttpRequest request;
    unsigned status;
    std::string body;
    std::string allow;  // empty: none
    Calls calls;
  };
  Case cases[] = {
      {"a refused request with a method not taken", {"GET", "HEAD"}, withHeader(makeRequest("POST", "/r"), "X-Refuse"),
       401, "who are you\n", "", {1, 0}},
      {"a method in another letter case", {"GET", "HEAD"}, makeRequest("get", "/r"), 405, "GET only\n", "GET, HEAD",
       {1, 0}},
      {"HEAD where it is declared", {"GET", "HEAD"}, makeRequest("HEAD", "/r"), 200, "{}\n", "", {1, 1}},
      {"HEAD where only GET is", {"GET"}, makeRequest("HEAD", "/r"), 405, "GET only\n", "GET", {1, 0}},
      {"a method of several", {"GET", "HEAD", "POST", "DELETE"}, makeRequest("PUT", "/r"), 405,
       "GET, POST, DELETE only\n", "GET, HEAD, POST, DELETE", {1, 0}},
      {"any method", {}, makeRequest("PATCH", "/r"), 200, "{}\n", "", {1, 1}},
      {"the handler's failure", {"POST"}, withHeader(makeRequest("POST", "/r"), "X-Fail"), 503, "busy\n", "", {1, 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    Router router;
    declare(router, c.methods, calls);
    boost::asio::io_context ioc;
    FakeExchange exchange(std::move(c.request));
    testing::runRoute(router, exchange, ioc);
    const HttpResponse& response = exchange.response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.get("Allow").value_or(""), c.allow);
    EXPECT_EQ(calls.gate, c.calls.gate);
    EXPECT_EQ(calls.handler, c.calls.handler);
    if (c.status >= 400) {
      EXPECT_EQ(response.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ(response.headers.get("X-Content-Type-Options").value_or(""), "nosniff");
    }
    if (c.status == 503) {
      EXPECT_EQ(response.headers.get("Retry-After").value_or(""), "1");
    }
    if (c.status == 401) {
      EXPECT_TRUE(response.headers.has("WWW-Authenticate"));
    }
  }
}

}  // namespace
}  // namespace palaverly::net
