#include "net/websocket_upgrade.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace palaverly::net {
namespace {

// The reasons are compared as whole strings, so changing any wording in the implementation means
// changing it here as well.
constexpr const char* kNoUpgradeToken =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
constexpr const char* kNoWebSocketToken =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header";
constexpr const char* kNotGet = "websocket: the client is not using the websocket protocol: request method is not GET";
constexpr const char* kNotHttp11 = "websocket: the client is not using HTTP/1.1";
constexpr const char* kNoVersion13 = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
constexpr const char* kBadOrigin = "websocket: request origin not allowed";
constexpr const char* kBadKey =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in "
    "length";

// The baseline for the table of single changes: it must pass unmodified, or a refusal could come
// from something other than the change under test.
HttpRequest soundHandshake() {
  HttpRequest request;
  request.method = "GET";
  request.target = "/ws";
  request.path = "/ws";
  request.version = 11;
  request.headers.add("Host", "localhost:7777");
  request.headers.add("Connection", "Upgrade");
  request.headers.add("Upgrade", "websocket");
  request.headers.add("Sec-WebSocket-Version", "13");
  // The 24 characters end in two pads, so they stand for 24 / 4 * 3 - 2 = 16 bytes, the length the
  // check demands.
  request.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  request.headers.add("Origin", "http://localhost:7777");
  return request;
}

struct Refusal {
  unsigned status;
  std::string reason;
};

struct HandshakeCase {
  std::string name;
  // Edits a fresh sound request in place before it is checked.
  std::function<void(HttpRequest&)> change;
  std::optional<Refusal> refusal;  // nullopt: accepted
};

void expectOutcome(const HttpRequest& request, const std::optional<Refusal>& expected, const std::string& name) {
  auto sound = checkWebSocketUpgrade(request);
  // When the outcome is of the wrong kind, this ASSERT leaves the helper before error() is read
  // from an accepted request. It returns only from the helper, so the caller's loop goes on to the
  // next case; the name tells which one failed.
  ASSERT_EQ(!sound.ok(), expected.has_value()) << name << (sound ? "" : ": " + sound.error().reason);
  if (!expected) return;
  EXPECT_EQ(sound.error().status, expected->status) << name;
  EXPECT_EQ(sound.error().reason, expected->reason) << name;
}

auto setHeader(std::string name, std::string value) {
  // Captures by copy, because the returned function runs after the parameters are gone.
  return [=](HttpRequest& r) { r.headers.set(name, value); };
}
auto addHeader(std::string name, std::string value) {
  // Adds a further field beside any of the same name, where setHeader leaves a single one. The
  // tests use this to tell checks that read all fields from checks that read the first.
  return [=](HttpRequest& r) { r.headers.add(name, value); };
}
auto dropHeader(std::string name) {
  return [=](HttpRequest& r) { r.headers.erase(name); };
}

TEST(WebSocketUpgradeTest, ChecksEachPartOfTheHandshake) {
  const Refusal upgrade{400, kNoUpgradeToken};
  const Refusal websocket{400, kNoWebSocketToken};
  const Refusal version{400, kNoVersion13};
  const Refusal key{400, kBadKey};
  const HandshakeCase cases[] = {
      {"sound", [](HttpRequest&) {}, std::nullopt},
      {"no Origin", dropHeader("Origin"), std::nullopt},
      {"no Connection", dropHeader("Connection"), upgrade},
      {"Connection keep-alive", setHeader("Connection", "keep-alive"), upgrade},
      {"Connection upgrade-insecure", setHeader("Connection", "upgrade-insecure"), upgrade},
      {"Connection in a list", setHeader("Connection", "keep-alive, Upgrade"), std::nullopt},
      {"Connection over two fields", [](HttpRequest& r) {
         r.headers.set("Connection", "keep-alive");
         r.headers.add("connection", "close,\tUPGRADE\t");
       }, std::nullopt},
      {"Connection with empty items", setHeader("Connection", " , ,upgrade,"), std::nullopt},
      {"no Upgrade", dropHeader("Upgrade"), websocket},
      {"Upgrade h2c", setHeader("Upgrade", "h2c"), websocket},
      {"Upgrade websocket/13", setHeader("Upgrade", "websocket/13"), websocket},
      {"Upgrade mixed case in a list", setHeader("Upgrade", "h2c, WebSocket"), std::nullopt},
      {"POST", [](HttpRequest& r) { r.method = "POST"; }, Refusal{405, kNotGet}},
      {"lower-case get", [](HttpRequest& r) { r.method = "get"; }, Refusal{405, kNotGet}},
      {"HTTP/1.0", [](HttpRequest& r) { r.version = 10; }, Refusal{400, kNotHttp11}},
      {"no version", dropHeader("Sec-WebSocket-Version"), version},
      {"version 8", setHeader("Sec-WebSocket-Version", "8"), version},
      {"version 13 among others", setHeader("sec-websocket-version", "8, 13"), std::nullopt},
      {"version 13 in a second field", addHeader("Sec-WebSocket-Version", "13"), std::nullopt},
      {"foreign Origin", setHeader("Origin", "http://evil.example"), Refusal{403, kBadOrigin}},
      // The same check as every request that acts gets (request_origin_test.cpp has its table).
      {"Origin of another scheme", setHeader("Origin", "https://localhost:7777"), Refusal{403, kBadOrigin}},
      {"Sec-Fetch-Site cross-site", addHeader("Sec-Fetch-Site", "cross-site"), Refusal{403, kBadOrigin}},
      {"no key", dropHeader("Sec-WebSocket-Key"), key},
      {"empty key", setHeader("Sec-WebSocket-Key", ""), key},
      {"15-byte key", setHeader("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"), key},
      {"17-byte key", setHeader("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="), key},
      {"unpadded key", setHeader("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"), key},
      {"URL-safe alphabet", setHeader("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZ-=="), key},
      {"padding inside", setHeader("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j=Q=="), key},
      {"only the first key counts", [](HttpRequest& r) {
         r.headers.set("Sec-WebSocket-Key", "bad");
         r.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
       }, key},
      {"key with + and /", setHeader("Sec-WebSocket-Key", "+/+/+/+/+/+/+/+/+/+/+w=="), std::nullopt},
      {"key with spare bits set", setHeader("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAB=="), std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = soundHandshake();
    c.change(request);
    expectOutcome(request, c.refusal, c.name);
  }
}

// Each step repairs the fault the previous check reported, exposing the next one.
TEST(WebSocketUpgradeTest, ReportsTheFirstFaultInCheckOrder) {
  // Begins with every checked part wrong or absent: no upgrade tokens, method POST, HTTP/1.0, no
  // WebSocket version, a foreign Origin and no key.
  HttpRequest request;
  request.method = "POST";
  request.version = 10;
  request.headers.add("Host", "localhost:7777");
  request.headers.add("Origin", "http://evil.example");
  // The order is Connection, Upgrade, method, HTTP version, WebSocket version, Origin, key. A POST
  // without the upgrade tokens therefore gets 400, and 405 only once both tokens are there.
  const std::pair<std::function<void(HttpRequest&)>, Refusal> steps[] = {
      {[](HttpRequest&) {}, {400, kNoUpgradeToken}},
      {addHeader("Connection", "Upgrade"), {400, kNoWebSocketToken}},
      {addHeader("Upgrade", "websocket"), {405, kNotGet}},
      {[](HttpRequest& r) { r.method = "GET"; }, {400, kNotHttp11}},
      {[](HttpRequest& r) { r.version = 11; }, {400, kNoVersion13}},
      {addHeader("Sec-WebSocket-Version", "13"), {403, kBadOrigin}},
      {setHeader("Origin", "http://localhost:7777"), {400, kBadKey}},
  };
  for (const auto& [repair, expected] : steps) {
    // Repairs build up on the same request, so the steps cannot be reordered on their own.
    repair(request);
    expectOutcome(request, expected, expected.reason);
  }
  // The key is the last fault left; with it the request must pass.
  request.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_TRUE(checkWebSocketUpgrade(request).ok());
}

TEST(WebSocketUpgradeTest, RefusalIsAnErrorFormWithTheVersionHeader) {
  const std::pair<unsigned, std::string> cases[] = {
      {400, "Bad Request\n"},
      {403, "Forbidden\n"},
      {405, "Method Not Allowed\n"},
  };
  for (const auto& [status, body] : cases) {
    HttpResponse response;
    // Set beforehand to show that the refusal replaces a content type already on the response.
    response.headers.set("Content-Type", "application/json");
    // The reason differs from every expected body, so the exact body check below fails if it
    // reaches the client.
    writeUpgradeRefusal(response, UpgradeRefusal{status, "reason for the log only"});
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
    const auto& fields = response.headers.fields();
    // Comparing whole name and value pairs fixes the exact spelling of the name, with a small "s"
    // in "socket", which a lookup that ignores case would not notice.
    EXPECT_NE(std::ranges::find(fields, std::pair<std::string, std::string>{"Sec-Websocket-Version", "13"}),
              fields.end());
  }
}

// The accept value is the SHA-1 digest of the key and the protocol's fixed GUID, in Base64 (a
// page refuses any other); the pair below is the protocol's own sample.
TEST(WebSocketUpgradeTest, TheAcceptingAnswerCarriesTheDigestOfTheKey) {
  EXPECT_EQ(webSocketAcceptHead("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: palaverly\r\n\r\n");
}

}  // namespace
}  // namespace palaverly::net
