// The door of a room with an access key, as the route table sets it before the routes: whom it
// refuses and with what, and that it answers before any route tells its methods.
#include <gtest/gtest.h>

#include <string>

#include "routes/room_fixture.hpp"

namespace palaverly::testing {
namespace {

constexpr const char* kKey = "sekrit";

net::HttpRequest withKey(net::HttpRequest request, std::string_view key) {
  request.headers.add("Authorization", "Bearer " + std::string(key));
  return request;
}

struct DoorCase {
  const char* name;
  net::HttpRequest request;
  unsigned status;
  std::string text;
  bool challenge;  // WWW-Authenticate
};

TEST(Door, RefusesBeforeTheRouteAndItsMethods) {
  Room room({.accessKey = kKey});
  DoorCase cases[] = {
      {"no key", makeRequest("GET", "/api/history"), 401, "access key required", true},
      // A stranger learns nothing of which methods a route takes.
      {"no key and the wrong method", makeRequest("POST", "/api/history"), 401, "access key required", true},
      {"no key for a WebSocket", makeRequest("GET", "/ws?user=ann"), 401, "access key required", true},
      {"a wrong key", withKey(makeRequest("GET", "/api/pad"), "wrong"), 401, "wrong access key", true},
      {"the key and the wrong method", withKey(makeRequest("POST", "/api/history"), kKey), 405, "GET only", false},
      {"the key and a bad body", withKey(makeRequest("POST", "/api/send", "{"), kKey), 400, "bad json", false},
      // The routes outside the door answer their methods to anyone.
      {"the probe's wrong method", makeRequest("POST", "/healthz"), 405, "GET only", false},
      {"the login's wrong method", makeRequest("GET", "/api/login"), 405, "POST only", false},
      {"a wrong key at the login", makeRequest("POST", "/api/login", R"({"key":"wrong"})"), 401, "wrong access key",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exchange = room.answer(std::move(c.request));
    expectErrorForm(exchange->response(), c.status, c.text);
    EXPECT_EQ(exchange->response().headers.has("WWW-Authenticate"), c.challenge);
    EXPECT_FALSE(exchange->upgradeAsked());
  }
}

// The key as a bearer token lets a script through, and posts under an agent's name.
TEST(Door, TheKeyLetsTheRouteAnswer) {
  Room room({.accessKey = kKey});
  const std::string agent = room.agents.entries().front().config.name;
  const std::string body = R"({"from":")" + agent + R"(","text":"hi"})";
  auto sent = room.answer(withKey(makeRequest("POST", "/api/send", body), kKey));
  EXPECT_EQ(sent->response().status, 200u) << sent->response().body;
  auto login = room.answer("POST", "/api/login", R"({"key":"sekrit"})");
  EXPECT_EQ(login->response().status, 200u);
  EXPECT_TRUE(login->response().headers.has("Set-Cookie"));
}

// Wrong keys from one address are refused for a while, with the time to wait, whether they
// come to the door or to the login; the right key then waits too.
TEST(Door, WrongKeysFromOneAddressWaitTheirMinute) {
  Room room({.accessKey = kKey});
  for (int i = 0; i < 3; ++i) {
    expectErrorForm(room.answer(withKey(makeRequest("GET", "/api/agents"), "wrong"))->response(), 401,
                    "wrong access key");
  }
  for (int i = 0; i < 2; ++i) {
    expectErrorForm(room.answer("POST", "/api/login", R"({"key":"wrong"})")->response(), 401, "wrong access key");
  }
  for (auto request : {withKey(makeRequest("GET", "/api/agents"), kKey),
                       makeRequest("POST", "/api/login", R"({"key":"sekrit"})")}) {
    auto limited = room.answer(std::move(request));
    expectErrorForm(limited->response(), 429, "too many wrong keys; try again in a minute");
    EXPECT_TRUE(limited->response().headers.has("Retry-After"));
    EXPECT_FALSE(limited->response().headers.has("Set-Cookie"));
  }
}

}  // namespace
}  // namespace palaverly::testing
