// Who a request comes from: the forwarded fields believed from trusted proxies alone.
#include <gtest/gtest.h>

#include "net/client_address.hpp"

namespace palaverly::net {
namespace {

namespace ip = boost::asio::ip;

// The expected error is compared as a whole string, so rewording the parser's message breaks these
// cases.
struct ParseCase {
  const char* list;
  const char* error;  // nullptr when the list is good
};

class TrustedProxyList : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TrustedProxyList, TakesAddressesAndNetworks) {
  auto parsed = TrustedProxies::parse(GetParam().list);
  // The ASSERT ends the test when a bad list was accepted, so error() is read only on a result
  // that holds one.
  if (GetParam().error) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, GetParam().error);
  } else {
    EXPECT_TRUE(parsed) << parsed.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedProxyList,
                         ::testing::Values(ParseCase{"127.0.0.1, ::1", nullptr}, ParseCase{"10.0.0.0/8 fd00::/8", nullptr},
                                           ParseCase{"", nullptr}, ParseCase{" , ", nullptr}, ParseCase{"none", nullptr},
                                           ParseCase{"none, ::1", "not an address or network: none"},
                                           ParseCase{"10.0.0.0/33", "not an address or network: 10.0.0.0/33"},
                                           ParseCase{"proxy.local", "not an address or network: proxy.local"},
                                           ParseCase{"127.0.0.1,1.2.3", "not an address or network: 1.2.3"}));

TEST(TrustedProxies, MatchAddressesWithinTheirNetworks) {
  auto trusted = TrustedProxies::parse("127.0.0.1, 10.1.0.0/16, fd00:1::/32").value();
  for (const char* yes : {"127.0.0.1", "10.1.255.3", "fd00:1:ffff::9", "::ffff:10.1.2.3"}) {
    EXPECT_TRUE(trusted.trusts(ip::make_address(yes))) << yes;
  }
  for (const char* no : {"127.0.0.2", "10.2.0.1", "fd00:2::1", "::1", "::ffff:127.0.0.2"}) {
    EXPECT_FALSE(trusted.trusts(ip::make_address(no))) << no;
  }
}

struct ClientCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* peer;
  // A list of pairs rather than a map, because the same field may come twice and the order decides
  // the result.
  std::vector<std::pair<const char*, const char*>> headers;
  // The exact text expected: a port is dropped, while an IPv6 address keeps its brackets.
  const char* client;
  bool overTls;
};

class ResolveClient : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ResolveClient, BelievesForwardedFieldsOnlyFromTrustedProxies) {
  const auto trusted = TrustedProxies::parse("127.0.0.1, ::1, 10.0.0.0/8").value();
  HttpRequest request;
  for (const auto& [name, value] : GetParam().headers) request.headers.add(name, value);
  resolveClient(request, ip::make_address(GetParam().peer), trusted);
  EXPECT_EQ(request.clientAddress, GetParam().client);
  EXPECT_EQ(request.overTls, GetParam().overTls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveClient,
    ::testing::Values(
        ClientCase{"Direct", "198.51.100.4", {}, "198.51.100.4", false},
        ClientCase{"DirectIgnoresForwarded",
                   "198.51.100.4",
                   {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-Proto", "https"}},
                   "198.51.100.4",
                   false},
        ClientCase{"ThroughTheProxy",
                   "127.0.0.1",
                   {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-Proto", "https"}},
                   "203.0.113.9",
                   true},
        ClientCase{"ProxyWithoutFields", "127.0.0.1", {}, "127.0.0.1", false},
        // A client may send its own X-Forwarded-For; the proxy appends what it saw.
        ClientCase{"ForgedEntriesBeforeTheRealOne",
                   "127.0.0.1",
                   {{"X-Forwarded-For", "1.1.1.1, 203.0.113.9"}},
                   "203.0.113.9",
                   false},
        ClientCase{"ChainOfTrustedProxies",
                   "::1",
                   {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "10.0.0.5"}},
                   "203.0.113.9",
                   false},
        ClientCase{"UnreadableHop", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.9, unknown"}}, "127.0.0.1", false},
        ClientCase{"WithPorts", "127.0.0.1", {{"X-Forwarded-For", "[2001:db8::7]:443"}}, "[2001:db8::7]", false},
        ClientCase{"V4WithPort", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.9:5123"}}, "203.0.113.9", false},
        ClientCase{"MappedPeer", "::ffff:127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9", false},
        ClientCase{"LastProtoCounts",
                   "127.0.0.1",
                   {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Proto", "http"}},
                   "127.0.0.1",
                   false},
        ClientCase{"ProtoCase", "127.0.0.1", {{"X-Forwarded-Proto", "HTTPS"}}, "127.0.0.1", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palaverly::net
