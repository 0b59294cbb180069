// A deployment with an access key: which routes need it, the ways of carrying it, the
// session cookie, the limit on wrong keys, the forwarded client behind a proxy, and the key
// kept out of every log line and answer.
#include <gtest/gtest.h>

#include <ctime>

#include "services/access_key.hpp"
#include "services/session_token.hpp"
#include "services/users_file.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

using namespace std::chrono_literals;

// The value holds no quote or backslash, since login() pastes it into JSON unescaped, and it
// begins with "k3y", which the log test searches for to catch even a shortened key.
const std::string kKey = "k3y-of-the-house-0123456789abcdef";

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Makes a session cookie without a login: the token is issued here with the secret derived from
// `key`, so a test can choose an expiry in the past or a key the server does not have. The server
// takes it with no record of having issued it. The creation time is in milliseconds, the expiry in
// seconds.
std::string cookieFor(std::string_view key, std::int64_t expiry) {
  const services::Session session{"", services::millisecondsNow(), expiry, services::newSessionId()};
  return "palaverly_session=" + services::issueSessionToken(session, services::AccessKey(key).tokenSecret());
}

// Keeps what a client would send back, the name and value before the first attribute:
// "palaverly_session=abc; Path=/" gives "palaverly_session=abc". Without a semicolon the whole
// header is kept.
std::string cookieOf(const HttpReply& reply) {
  std::string header = reply.header("Set-Cookie");
  return header.substr(0, header.find(';'));
}

class Access : public ::testing::Test {
 protected:
  // Each test of the fixture begins with a server that has only the key set; one that needs other
  // settings calls start() again. If this start fails, the test's body is not run.
  void SetUp() override { start({}); }

  void start(Environment extra) {
    ServerOptions options;
    options.environment = {{"PALAVERLY_ACCESS_KEY", kKey}};
    // Applied after the key, so a setting of the same name in `extra` replaces the fixture's.
    for (auto& [name, value] : extra) options.environment[name] = value;
    // On a second call the assignment destroys the earlier server object before the new one is
    // started below, and server->port() must be read afresh.
    server = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server->start());
  }

  // Logs in as a client at `from`, which the server believes because the request comes over
  // loopback, a proxy by default. Wrong keys are counted by that address, so a test that spends
  // tries must pick one no other step relies on. `more` is a copy, so adding to it leaves the
  // caller's list alone.
  HttpReply login(std::string_view key, std::string_view from = "203.0.113.200", HeaderList more = {}) {
    more.emplace_back("X-Forwarded-For", std::string(from));
    return httpRequest(server->port(), "POST", "/api/login", R"({"key":")" + std::string(key) + R"("})", more);
  }

  std::unique_ptr<ServerProcess> server;
};

// The order matters only to a failure's trace, which prints the number: "credential 5" is
// expiredCookie.
enum class Credential { none, otherScheme, wrongBearer, bearer, cookie, expiredCookie, olderKeyCookie };

struct RouteCase {
  const char* method;
  const char* target;
  const char* body;
  int admitted;  // the status once the key is given
  bool open;     // answered the same without the key
};

// The 400 and 404 rows are as good as a 200 here: they show that the request got past the key
// check and was judged by the route itself.
const RouteCase kRoutes[] = {
    {"GET", "/api/agents", "", 200, false},
    {"GET", "/api/pad", "", 200, false},
    {"GET", "/api/history", "", 200, false},
    {"GET", "/api/search?q=hi", "", 200, false},
    {"POST", "/api/send", R"({"from":"bob","text":"hi"})", 200, false},
    {"POST", "/api/stop", "", 200, false},
    {"POST", "/api/upload", "x", 400, false},
    {"GET", "/uploads/none.png", "", 404, false},
    {"GET", "/metrics", "", 200, false},
    {"GET", "/", "", 200, true},
    {"GET", "/any/page", "", 200, true},
    {"GET", "/healthz", "", 200, true},
    {"POST", "/api/logout", "", 200, true},
};

// Runs 13 routes with 7 credentials, 91 requests, so the addresses never wrap at 250. They do
// share one network, whose own limit the later test reaches at 20 wrong keys; wrongBearer sends
// one for each route, 13 in all, and each route added to the table brings that closer.
TEST_F(Access, EveryRouteButThePageAndTheProbeNeedsTheKey) {
  int address = 0;
  for (const RouteCase& route : kRoutes) {
    for (Credential credential : {Credential::none, Credential::otherScheme, Credential::wrongBearer, Credential::bearer,
                                  Credential::cookie, Credential::expiredCookie, Credential::olderKeyCookie}) {
      // Each from an address of its own, so that the wrong keys stay under the limit.
      HeaderList headers{{"X-Forwarded-For", "198.51.100." + std::to_string(++address % 250)}};
      switch (credential) {
        case Credential::none: break;
        // The right key under the wrong scheme, which must count as no key at all.
        case Credential::otherScheme: headers.emplace_back("Authorization", "Basic " + kKey); break;
        case Credential::wrongBearer: headers.emplace_back("Authorization", "Bearer not-the-key"); break;
        case Credential::bearer: headers.emplace_back("Authorization", "Bearer " + kKey); break;
        // Another cookie goes first, so the server has to find its own among several.
        case Credential::cookie: headers.emplace_back("Cookie", "a=b; " + cookieFor(kKey, now() + 3600)); break;
        case Credential::expiredCookie: headers.emplace_back("Cookie", cookieFor(kKey, now() - 1)); break;
        // Not yet expired, but issued under another key: changing the key ends the sessions made
        // with the old one.
        case Credential::olderKeyCookie: headers.emplace_back("Cookie", cookieFor("older key", now() + 3600)); break;
      }
      // An open route must answer as usual even to a wrong or stale credential, rather than turn
      // it away.
      const bool admitted = route.open || credential == Credential::bearer || credential == Credential::cookie;
      HttpReply reply = httpRequest(server->port(), route.method, route.target, route.body, headers);
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " credential " +
                   std::to_string(static_cast<int>(credential)));
      if (admitted) {
        EXPECT_EQ(reply.status, route.admitted) << reply.describe();
        continue;
      }
      EXPECT_EQ(reply.status, 401) << reply.describe();
      // Only a bearer key that was read and did not match is called wrong; a stale cookie or
      // another scheme gets the same answer as nothing sent.
      EXPECT_EQ(reply.body, credential == Credential::wrongBearer ? "wrong access key\n" : "access key required\n");
      EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer realm=\"palaverly\"");
    }
  }
}

TEST_F(Access, TheLoginSetsASessionCookieThatOpensTheRoomAndTheLogoutClearsIt) {
  HttpReply wrong = login("not it");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "wrong access key\n");
  EXPECT_EQ(wrong.header("Set-Cookie"), "");

  HttpReply ok = login(kKey);
  ASSERT_EQ(ok.status, 200) << ok.describe();
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  const std::string setCookie = ok.header("Set-Cookie");
  EXPECT_TRUE(setCookie.starts_with("palaverly_session=")) << setCookie;
  // 2592000 seconds are 30 days.
  EXPECT_TRUE(setCookie.ends_with("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict")) << setCookie;
  EXPECT_EQ(setCookie.find(kKey), std::string::npos);
  EXPECT_EQ(httpRequest(server->port(), "GET", "/api/agents", "", {{"Cookie", cookieOf(ok)}}).status, 200);

  // Told by the proxy that the client came over TLS, the cookie is for TLS only.
  HttpReply secure = login(kKey, "203.0.113.201", {{"X-Forwarded-Proto", "https"}});
  EXPECT_TRUE(secure.header("Set-Cookie").ends_with("; SameSite=Strict; Secure")) << secure.header("Set-Cookie");

  HttpReply out = httpRequest(server->port(), "POST", "/api/logout", "", {{"Cookie", cookieOf(ok)}});
  EXPECT_EQ(out.status, 200);
  // The same name and path as at the login, or the browser would keep the old cookie beside this
  // one; Max-Age=0 makes it drop the cookie at once.
  EXPECT_EQ(out.header("Set-Cookie"), "palaverly_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");

  // No body, broken JSON, an array and a key that is not text: malformed requests get 400, not the
  // 401 of a wrong key.
  for (const char* body : {"", "{", "[]", R"({"key":5})"}) {
    EXPECT_EQ(httpRequest(server->port(), "POST", "/api/login", body).status, 400) << body;
  }
  EXPECT_EQ(httpRequest(server->port(), "GET", "/api/login").status, 405);
}

TEST_F(Access, TheWebSocketIsRefusedBeforeItsUpgradeWithoutTheKey) {
  std::string failure;
  EXPECT_FALSE(WsClient::connect(server->port(), "/ws?user=eve", {}, &failure));
  EXPECT_NE(failure.find("401"), std::string::npos) << failure;
  EXPECT_FALSE(WsClient::connect(server->port(), "/ws?user=eve", {{"Cookie", cookieFor("older key", now() + 60)}}, &failure));

  // Both clients must be connected before the text is sent, since the script waits for it as a
  // live frame. One enters by cookie as a page does, the other by bearer key.
  auto alice = WsClient::connect(server->port(), "/ws?user=alice", {{"Cookie", cookieOf(login(kKey))}});
  ASSERT_TRUE(alice);
  auto script = WsClient::connect(server->port(), "/ws?user=bot", {{"Authorization", "Bearer " + kKey}});
  ASSERT_TRUE(script);
  ASSERT_TRUE(alice->sendText(R"({"text":"inside"})"));
  auto got = script->read(10s);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("inside"), std::string::npos);
}

// Five wrong keys a minute per client; the sixth try is refused even with the right key, the
// addresses apart, logins and bearer keys counted together.
TEST_F(Access, WrongKeysAreLimitedPerClientAddressAndLoggedWithoutTheKey) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("guess-" + std::to_string(i), "203.0.113.5").status, 401);
  // These two continue the three logins above, from the same address, to make five.
  for (int i = 3; i < 5; ++i) {
    EXPECT_EQ(httpRequest(server->port(), "GET", "/api/agents", "",
                          {{"X-Forwarded-For", "203.0.113.5"}, {"Authorization", "Bearer guess-" + std::to_string(i)}})
                  .status,
              401);
  }
  HttpReply limited = login(kKey, "203.0.113.5");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "too many wrong keys; try again in a minute\n");
  // A missing header is read as 0, so the check below fails plainly instead of std::stoi throwing.
  const int retryAfter = std::stoi(limited.header("Retry-After").empty() ? "0" : limited.header("Retry-After"));
  EXPECT_GT(retryAfter, 0);
  EXPECT_LE(retryAfter, 60);
  EXPECT_EQ(httpRequest(server->port(), "GET", "/api/agents", "",
                        {{"X-Forwarded-For", "203.0.113.5"}, {"Authorization", "Bearer " + kKey}})
                .status,
            429);
  EXPECT_EQ(login(kKey, "203.0.113.6").status, 200) << "another client is not held up";

  // The bearer tries came last, so once their line is there the earlier login lines can be looked
  // for in the same log.
  ASSERT_TRUE(server->waitForLog("login refused for 203.0.113.5: wrong key (Authorization header)"));
  const std::string log = server->processLog();
  // The newline right after "wrong key" tells a login's line from a bearer key's, which goes on
  // with "(Authorization header)".
  EXPECT_NE(log.find("login refused for 203.0.113.5: wrong key\n"), std::string::npos) << log;
  for (const std::string& secret : {kKey, std::string("guess-"), std::string("k3y")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

// Many addresses of one network are one client (an IPv6 /64 is one machine's), and many networks
// together are counted too: past each count even the right key waits, or the answer would tell
// which key was right. The addresses come from the proxy on loopback, which is trusted.
TEST_F(Access, WrongKeysAreLimitedPerNetworkAndOverAllAddresses) {
  const auto bearer = [&](std::string_view key, const std::string& from) {
    return httpRequest(server->port(), "GET", "/api/agents", "",
                       {{"X-Forwarded-For", from}, {"Authorization", "Bearer " + std::string(key)}})
        .status;
  };
  struct Network {
    std::string prefix;  // four addresses in it try four wrong keys each, and a fifth one
    std::string sibling;
    std::string neighbour;  // the next network, not held up
  };
  // The siblings have sent nothing yet and share only the network: the last byte differs for IPv4,
  // the lower 64 bits for IPv6. The neighbours differ just above that boundary.
  const Network networks[] = {
      {"192.0.2.", "192.0.2.250", "192.0.3.1"},
      {"2001:db8:1:2::", "2001:db8:1:2:ffff:ffff:ffff:fffe", "2001:db8:1:3::1"},
  };
  int wrong = 0;
  for (const Network& network : networks) {
    SCOPED_TRACE(network.prefix);
    for (int address = 1; address <= 5; ++address) {
      // Four tries stay one below an address's own limit of five, so the refusals after the loop
      // can come only from the network's count of 5 x 4 = 20. Logins and bearer keys alternate to
      // show that both feed it.
      for (int i = 0; i < 4; ++i, ++wrong) {
        const std::string from = network.prefix + std::to_string(address);
        EXPECT_EQ(i % 2 == 0 ? login("guess", from).status : bearer("guess", from), 401) << from;
      }
    }
    EXPECT_EQ(login(kKey, network.sibling).status, 429);
    EXPECT_EQ(bearer(kKey, network.sibling), 429);
    EXPECT_EQ(bearer(kKey, network.prefix + "1"), 429);
    EXPECT_EQ(login(kKey, network.neighbour).status, 200);
  }
  // One wrong key from each of many networks, up to the ceiling over all of them.
  for (int n = 0; wrong < 100; ++n, ++wrong) {
    EXPECT_EQ(login("guess", "10." + std::to_string(n / 200) + "." + std::to_string(n % 200) + ".1").status, 401);
  }
  HttpReply limited = login(kKey, "198.51.100.77");
  EXPECT_EQ(limited.status, 429) << limited.describe();
  EXPECT_EQ(limited.body, "too many wrong keys; try again in a minute\n");
  EXPECT_EQ(bearer(kKey, "2001:db8:ffff::1"), 429);
  EXPECT_EQ(login("guess", "198.51.100.78").status, 429);
  // A session already made goes on: only keys wait.
  EXPECT_EQ(httpRequest(server->port(), "GET", "/api/agents", "", {{"Cookie", cookieFor(kKey, now() + 3600)}}).status,
            200);

  const std::string reached = "wrong keys: 100 in a minute from all addresses; every key waits for the minute's end\n";
  ASSERT_TRUE(server->waitForLog(reached));
  const std::string log = server->processLog();
  // The first and last match being the same means one line, although more keys were refused after
  // the ceiling was reached.
  EXPECT_EQ(log.find(reached), log.rfind(reached)) << "logged more than once:\n" << log;
  EXPECT_NE(log.find("login refused for [2001:db8:1:2::5]: wrong key (Authorization header)"), std::string::npos)
      << log;
}

TEST_F(Access, ForwardedFieldsCountOnlyFromTrustedProxies) {
  start({{"PALAVERLY_TRUSTED_PROXIES", "192.0.2.1"}});
  EXPECT_EQ(login("wrong", "203.0.113.9", {{"X-Forwarded-Proto", "https"}}).status, 401);
  ASSERT_TRUE(server->waitForLog("login refused for 127.0.0.1: wrong key"));
  EXPECT_EQ(server->processLog().find("203.0.113.9"), std::string::npos);
  EXPECT_EQ(login(kKey, "203.0.113.9", {{"X-Forwarded-Proto", "https"}}).header("Set-Cookie").find("Secure"),
            std::string::npos);
}

TEST(AccessSettings, AProxyListThatIsNoListStopsTheStart) {
  ServerOptions options;
  // The first entry is valid, so the message has to pick out the one that is not; a host name is
  // not looked up.
  options.environment = {{"PALAVERLY_TRUSTED_PROXIES", "127.0.0.1, proxy.local"}};
  ServerProcess server(options);
  RunResult run = server.runToCompletion(10s);
  EXPECT_EQ(run.exitCode, 1) << run.error;
  EXPECT_NE(run.log.find("PALAVERLY_TRUSTED_PROXIES: not an address or network: proxy.local"), std::string::npos)
      << run.log;
}

// Without a key nothing changes: no cookie, no 401, the login a harmless yes.
TEST(AccessWithoutKey, TheRoomStaysOpen) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/agents").status, 200);
  HttpReply reply = httpRequest(server.port(), "POST", "/api/login", R"({"key":"anything"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Set-Cookie"), "");
  EXPECT_TRUE(WsClient::connect(server.port(), "/ws?user=alice"));
}

}  // namespace
}  // namespace palaverly::testing
