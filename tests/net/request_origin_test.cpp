#include "net/request_origin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palaverly::net {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The room of a machine called "box.lan" that people reach as chat.example.org.
KnownHosts roomHosts() {
  KnownHosts hosts;
  hosts.addMachine("box.lan");
  EXPECT_TRUE(hosts.addList("chat.example.org"));
  return hosts;
}

struct Refusal {
  unsigned status;
  std::string reason;
};

struct SourceCase {
  std::string name;
  std::string method;
  Fields fields;
  bool overTls = false;
  std::optional<Refusal> refusal{};  // nullopt: let through
};

HttpRequest requestOf(const SourceCase& c) {
  HttpRequest request;
  request.method = c.method;
  request.target = "/api/send";
  request.path = "/api/send";
  request.overTls = c.overTls;
  for (const auto& [name, value] : c.fields) request.headers.add(name, value);
  return request;
}

Refusal unknown(std::string host) { return {421, "unknown host: " + host + "; add it to PALAVERLY_ALLOWED_HOSTS"}; }
Refusal crossOrigin(std::string why) { return {403, "cross-origin request refused: " + why}; }
const Refusal kMalformedHost{400, "malformed Host header"};

// Each case is let through, or refused with its status and reason, by the room's hosts.
template <std::size_t N>
void expectAnswers(const SourceCase (&cases)[N]) {
  const KnownHosts hosts = roomHosts();
  for (const auto& c : cases) {
    const auto checked = checkRequestSource(requestOf(c), hosts);
    ASSERT_EQ(!checked.ok(), c.refusal.has_value()) << c.name << (checked ? "" : ": " + checked.error().reason);
    if (!c.refusal) continue;
    EXPECT_EQ(checked.error().status, c.refusal->status) << c.name;
    EXPECT_EQ(checked.error().reason, c.refusal->reason) << c.name;
  }
}

Fields hostAndOrigin(std::string host, std::string origin) { return {{"Host", std::move(host)}, {"Origin", std::move(origin)}}; }

TEST(RequestSourceTest, TheHostMustBeKnownOnEveryRequest) {
  const SourceCase cases[] = {
      {"IPv4", "GET", {{"Host", "127.0.0.1:7777"}}},
      {"IPv4 of another network", "GET", {{"Host", "203.0.113.9"}}},
      {"IPv6", "GET", {{"Host", "[::1]:7777"}}},
      {"IPv6 mapped IPv4", "GET", {{"Host", "[::ffff:127.0.0.1]"}}},
      {"localhost in capitals with a dot", "GET", {{"Host", "LOCALHOST.:7777"}}},
      {"the machine's name", "GET", {{"Host", "box.lan:7777"}}},
      {"the machine's link-local name", "GET", {{"Host", "Box.Local"}}},
      {"an allowed name with a dot", "GET", {{"Host", "chat.example.org.:443"}}},
      {"no Host (HTTP/1.0)", "GET", {}},
      {"an empty Host", "GET", {{"Host", ""}}},
      {"another name", "GET", {{"Host", "evil.example:7777"}}, false, unknown("evil.example")},
      {"a name under localhost", "GET", {{"Host", "localhost.evil.example"}}, false, unknown("localhost.evil.example")},
      {"a name under an address", "GET", {{"Host", "127.0.0.1.evil.example"}}, false, unknown("127.0.0.1.evil.example")},
      {"a name under an allowed one", "GET", {{"Host", "x.chat.example.org"}}, false, unknown("x.chat.example.org")},
      {"an allowed one inside another", "GET", {{"Host", "chat.example.org.evil.example"}}, false,
       unknown("chat.example.org.evil.example")},
      {"the machine's first label alone", "GET", {{"Host", "box"}}, false, unknown("box")},
      {"a short address form", "GET", {{"Host", "127.1"}}, false, unknown("127.1")},
      {"an escaped name", "GET", {{"Host", "%6cocalhost"}}, false, unknown("%6cocalhost")},
      {"two dots", "GET", {{"Host", "localhost.."}}, false, unknown("localhost..")},
      // A rebinding page's own origin is its Host: only the Host check stops it.
      {"rebinding, same-origin to itself", "POST", hostAndOrigin("evil.example:7777", "http://evil.example:7777"), false,
       unknown("evil.example")},
      {"a blank", "GET", {{"Host", "a b"}}, false, kMalformedHost},
      {"a letter in the port", "GET", {{"Host", "localhost:77a7"}}, false, kMalformedHost},
      {"a port past 65535", "GET", {{"Host", "localhost:65536"}}, false, kMalformedHost},
      {"userinfo", "GET", {{"Host", "evil.example@127.0.0.1"}}, false, kMalformedHost},
      {"a path", "GET", {{"Host", "127.0.0.1/x"}}, false, kMalformedHost},
      {"an IPv6 literal unclosed", "GET", {{"Host", "[::1"}}, false, kMalformedHost},
      {"an IPv6 literal that is none", "GET", {{"Host", "[evil.example]"}}, false, kMalformedHost},
      {"IPv6 without brackets", "GET", {{"Host", "::1"}}, false, kMalformedHost},
      {"a bad escape", "GET", {{"Host", "local%zzhost"}}, false, kMalformedHost},
      {"a byte past ASCII", "GET", {{"Host", "caf\xc3\xa9.example"}}, false, kMalformedHost},
  };
  expectAnswers(cases);
}

TEST(RequestSourceTest, ARequestThatActsMustComeFromThisOrigin) {
  const std::string own = "http://127.0.0.1:7777";
  const Fields local = {{"Host", "127.0.0.1:7777"}};
  auto with = [](Fields fields, std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
    return fields;
  };
  const SourceCase cases[] = {
      {"a script: neither header", "POST", local},
      {"the page", "POST", with(local, "Origin", own)},
      {"the page, Sec-Fetch-Site same-origin", "POST", with(with(local, "Origin", own), "Sec-Fetch-Site", "same-origin")},
      {"a typed address: Sec-Fetch-Site none", "POST", with(local, "Sec-Fetch-Site", "none")},
      {"letter case of scheme and host", "POST", hostAndOrigin("localhost:7777", "HTTP://LocalHost:7777")},
      {"the default port written out in the Origin", "POST", hostAndOrigin("localhost", "http://localhost:80")},
      {"the default port written out in the Host", "POST", hostAndOrigin("localhost:80", "http://localhost")},
      {"an empty port is the default", "POST", hostAndOrigin("localhost", "http://localhost:")},
      {"a port with leading zeros", "POST", hostAndOrigin("localhost:7777", "http://localhost:07777")},
      {"IPv6", "POST", hostAndOrigin("[::1]:7777", "http://[::1]:7777")},
      {"behind the proxy", "POST", hostAndOrigin("chat.example.org", "https://chat.example.org"), true},
      {"behind the proxy, port written out", "POST", hostAndOrigin("chat.example.org:443", "https://chat.example.org"),
       true},
      {"behind the proxy on its own port", "POST", hostAndOrigin("chat.example.org:8443", "https://chat.example.org:8443"),
       true},
      {"a read from another site", "GET", with(with(local, "Origin", "http://evil.example"), "Sec-Fetch-Site", "cross-site")},
      {"HEAD from another site", "HEAD", with(local, "Origin", "http://evil.example")},
      {"OPTIONS from another site", "OPTIONS", with(local, "Sec-Fetch-Site", "cross-site")},
      {"another site", "POST", with(local, "Origin", "http://evil.example"), false,
       crossOrigin("Origin http://evil.example is not this server's " + own)},
      {"another port", "POST", with(local, "Origin", "http://127.0.0.1:7778"), false,
       crossOrigin("Origin http://127.0.0.1:7778 is not this server's " + own)},
      {"the port left out", "POST", with(local, "Origin", "http://127.0.0.1"), false,
       crossOrigin("Origin http://127.0.0.1 is not this server's " + own)},
      {"a port the Host leaves out", "POST", hostAndOrigin("localhost", "http://localhost:7777"), false,
       crossOrigin("Origin http://localhost:7777 is not this server's http://localhost")},
      {"https to plain http", "POST", with(local, "Origin", "https://127.0.0.1:7777"), false,
       crossOrigin("Origin https://127.0.0.1:7777 is not this server's " + own)},
      {"plain http behind TLS", "POST", hostAndOrigin("chat.example.org", "http://chat.example.org"), true,
       crossOrigin("Origin http://chat.example.org is not this server's https://chat.example.org")},
      {"a trailing dot is another host", "POST", hostAndOrigin("localhost:7777", "http://localhost.:7777"), false,
       crossOrigin("Origin http://localhost.:7777 is not this server's http://localhost:7777")},
      {"a sibling name", "POST", hostAndOrigin("chat.example.org", "https://www.example.org"), true,
       crossOrigin("Origin https://www.example.org is not this server's https://chat.example.org")},
      {"another scheme", "POST", with(local, "Origin", "ws://127.0.0.1:7777"), false,
       crossOrigin("Origin ws://127.0.0.1:7777 is not this server's " + own)},
      {"null", "POST", with(local, "Origin", "null"), false, crossOrigin("Origin null")},
      {"empty", "POST", with(local, "Origin", ""), false, crossOrigin("the Origin is not an origin")},
      {"with a path", "POST", with(local, "Origin", own + "/"), false, crossOrigin("the Origin is not an origin")},
      {"with userinfo", "POST", with(local, "Origin", "http://evil.example@127.0.0.1:7777"), false,
       crossOrigin("the Origin is not an origin")},
      {"the Host behind an at-sign", "POST", with(local, "Origin", "http://127.0.0.1:7777@evil.example"), false,
       crossOrigin("the Origin is not an origin")},
      {"a list of origins", "POST", with(local, "Origin", "http://evil.example " + own), false,
       crossOrigin("the Origin is not an origin")},
      {"no scheme", "POST", with(local, "Origin", "//127.0.0.1:7777"), false, crossOrigin("the Origin is not an origin")},
      {"two Origin fields, ours first", "POST", with(with(local, "Origin", own), "Origin", "http://evil.example"), false,
       crossOrigin("more than one Origin")},
      {"an Origin and no Host", "POST", {{"Origin", own}}, false, crossOrigin("an Origin without a Host")},
      {"Sec-Fetch-Site cross-site", "POST", with(local, "Sec-Fetch-Site", "cross-site"), false,
       crossOrigin("Sec-Fetch-Site is cross-site")},
      {"Sec-Fetch-Site same-site beside our Origin", "POST", with(with(local, "Origin", own), "Sec-Fetch-Site", "same-site"),
       false, crossOrigin("Sec-Fetch-Site is same-site")},
      {"Sec-Fetch-Site in capitals", "POST", with(local, "Sec-Fetch-Site", "Cross-Site"), false,
       crossOrigin("Sec-Fetch-Site is cross-site")},
      {"DELETE", "DELETE", with(local, "Origin", "http://evil.example"), false,
       crossOrigin("Origin http://evil.example is not this server's " + own)},
      {"PUT, which no route takes yet", "PUT", with(local, "Sec-Fetch-Site", "cross-site"), false,
       crossOrigin("Sec-Fetch-Site is cross-site")},
      {"a WebSocket upgrade", "GET", with(with(local, "Upgrade", "websocket"), "Origin", "http://evil.example"), false,
       crossOrigin("Origin http://evil.example is not this server's " + own)},
      {"a WebSocket upgrade in a list", "GET", with(with(local, "Upgrade", "h2c, WebSocket"), "Sec-Fetch-Site", "same-site"),
       false, crossOrigin("Sec-Fetch-Site is same-site")},
      {"the page's WebSocket", "GET", with(with(local, "Upgrade", "websocket"), "Origin", own)},
  };
  expectAnswers(cases);
}

// Cutting the page's origin anywhere short of its end never leaves one that passes.
TEST(RequestSourceTest, ATruncatedOriginNeverPasses) {
  const std::string origin = "https://chat.example.org:8443";
  for (std::size_t n = 0; n < origin.size(); ++n) {
    HttpRequest request;
    request.method = "POST";
    request.overTls = true;
    request.headers.add("Host", "chat.example.org:8443");
    request.headers.add("Origin", origin.substr(0, n));
    EXPECT_FALSE(checkSameOrigin(request)) << origin.substr(0, n);
  }
}

TEST(KnownHostsTest, TakesHostNamesOnly) {
  KnownHosts hosts;
  EXPECT_TRUE(hosts.addList(" a.example ,, B.Example.\t,"));
  EXPECT_TRUE(hosts.knows("a.example"));
  EXPECT_TRUE(hosts.knows("b.example"));
  for (const char* entry : {"chat.example.org:443", "https://chat.example.org", "a b", "x/y", "h:"}) {
    const auto added = hosts.addList(std::string("c.example, ") + entry);
    ASSERT_FALSE(added) << entry;
    EXPECT_EQ(added.error().message, std::string("not a host name: ") + entry);
    EXPECT_TRUE(hosts.knows("c.example")) << "the entries before the bad one stay";
  }
}

TEST(KnownHostsTest, KnowsTheHostOfTheChatURL) {
  const std::pair<const char*, const char*> urls[] = {
      {"https://chat.example.org/", "chat.example.org"},
      {"http://User:pw@Room.Example:8080/chat?x#y", "room.example"},
      {"https://chat.example.org", "chat.example.org"},
  };
  for (const auto& [url, host] : urls) {
    KnownHosts hosts;
    EXPECT_TRUE(hosts.addHostOf(url)) << url;
    EXPECT_TRUE(hosts.knows(host)) << url;
  }
  KnownHosts hosts;
  for (const char* url : {"chat.example.org", "https://", "https://a b/"}) EXPECT_FALSE(hosts.addHostOf(url)) << url;
}

TEST(KnownHostsTest, KnowsTheMachineByItsNameAndOnTheLocalLink) {
  KnownHosts hosts;
  hosts.addMachine("box.lan");
  hosts.addMachine("Pi");
  for (const char* name : {"box.lan", "box.local", "pi", "pi.local"}) EXPECT_TRUE(hosts.knows(name)) << name;
  for (const char* name : {"box", "lan", "local", "box.lan.local"}) EXPECT_FALSE(hosts.knows(name)) << name;
}

}  // namespace
}  // namespace palaverly::net
