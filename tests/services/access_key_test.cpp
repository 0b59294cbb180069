// The access key's comparison, and the count of wrong keys per address (the session tokens
// that stand in for the key are session_token_test.cpp's).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "services/access_key.hpp"
#include "services/login_attempts.hpp"

namespace palaverly::services {
namespace {

using namespace std::chrono_literals;

TEST(AccessKey, MatchesTheKeyAloneAndNothingWithoutOne) {
  const AccessKey key("correct horse");
  EXPECT_TRUE(key.required());
  EXPECT_TRUE(key.matches("correct horse"));
  for (const char* wrong : {"", "correct hors", "correct horse ", "Correct horse", "correct horsf"}) {
    EXPECT_FALSE(key.matches(wrong)) << wrong;
  }
  const AccessKey none("");
  EXPECT_FALSE(none.required());
  EXPECT_FALSE(none.matches(""));
}

// Best of many rounds: what a busy machine adds is never less than nothing.
template <typename F>
std::chrono::nanoseconds fastest(F&& compare) {
  auto best = std::chrono::nanoseconds::max();
  for (int round = 0; round < 30; ++round) {
    const auto start = std::chrono::steady_clock::now();
    compare();
    best = std::min(best, std::chrono::nanoseconds(std::chrono::steady_clock::now() - start));
  }
  return best;
}

// An early exit would make a difference in the first byte a thousand times faster to find than
// one in the last; examined to the end, both take the same time.
TEST(SameBytes, TakesAsLongWhereverTheFirstDifferenceIs) {
  // 8 << 20 is 8,388,608 bytes, long enough for the scan to outweigh the cost of the call and the
  // clock.
  const std::string secret(8 << 20, 'k');
  std::string firstDiffers = secret;
  firstDiffers.front() = 'x';
  std::string lastDiffers = secret;
  lastDiffers.back() = 'x';
  EXPECT_FALSE(sameBytes(secret, firstDiffers));
  EXPECT_FALSE(sameBytes(secret, lastDiffers));
  EXPECT_TRUE(sameBytes(secret, std::string(secret)));
  // Writing each result to a volatile keeps the compiler from dropping the timed calls as unused.
  volatile bool sink = false;
  const auto early = fastest([&] { sink = sameBytes(secret, firstDiffers); });
  const auto late = fastest([&] { sink = sameBytes(secret, lastDiffers); });
  // The factor of 4 leaves room for noise: with 1 ms for the early difference, the late one may
  // take just under 4 ms.
  EXPECT_GT(early * 4, late) << "first byte: " << early.count() << " ns, last byte: " << late.count() << " ns";
}

TEST(LoginAttempts, AnAddressPastItsWrongKeysWaitsForTheRestOfTheMinute) {
  LoginAttempts attempts(5, 60s, 100);
  const auto start = LoginAttempts::Clock::time_point{} + 1000s;
  // Each check comes before its failure, so the fifth one is made with four failures counted and
  // must still pass.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(attempts.check("203.0.113.7", start + std::chrono::seconds(i)).allowed) << i;
    attempts.failed("203.0.113.7", start + std::chrono::seconds(i));
  }
  auto verdict = attempts.check("203.0.113.7", start + 10s);
  EXPECT_FALSE(verdict.allowed);
  // The minute runs from the first failure at start, not from the last at start + 4s: 60 - 10
  // leaves 50.
  EXPECT_EQ(verdict.retryAfter, 50s);
  EXPECT_TRUE(attempts.check("203.0.113.8", start + 10s).allowed) << "another address is not held up";
  EXPECT_TRUE(attempts.check("203.0.113.7", start + 60s).allowed) << "a new minute";
  attempts.failed("203.0.113.7", start + 60s);
  EXPECT_TRUE(attempts.check("203.0.113.7", start + 61s).allowed) << "the new minute counts from one";
}

TEST(LoginAttempts, RemembersABoundedNumberOfAddresses) {
  LoginAttempts attempts(1, 60s, 3);
  const auto now = LoginAttempts::Clock::time_point{} + 1000s;
  int second = 0;
  // With a limit of 1, a single failure blocks an address. The failures fall at seconds 0 to 3, so
  // "a" is the oldest when "d" exceeds the room for three, and second 4 is still inside each one's
  // minute.
  for (const char* address : {"a", "b", "c", "d"}) attempts.failed(address, now + std::chrono::seconds(second++));
  // "a" began first and made room for "d"; the others are still held.
  EXPECT_TRUE(attempts.check("a", now + 4s).allowed);
  for (const char* address : {"b", "c", "d"}) EXPECT_FALSE(attempts.check(address, now + 4s).allowed) << address;
}

TEST(WrongKeyNetwork, IsTheIpv4Slash24OrTheIpv6Slash64) {
  struct Case {
    const char* address;
    const char* network;
  };
  const Case cases[] = {
      {"192.0.2.77", "192.0.2.0/24"},
      {"192.0.2.0", "192.0.2.0/24"},
      {"10.1.255.255", "10.1.255.0/24"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]", "[2001:db8:1:2::]/64"},
      {"[2001:db8:1:2::1]", "[2001:db8:1:2::]/64"},
      {"2001:db8:1:2::1", "[2001:db8:1:2::]/64"},
      {"[2001:db8:1:3::1]", "[2001:db8:1:3::]/64"},
      {"[::1]", "[::]/64"},
      {"[fe80::1%eth0]", "[fe80::1%eth0]"},  // no address as written: a network of its own
      {"unknown", "unknown"},
      {"192.0.2.1:80", "192.0.2.1:80"},
      {"[192.0.2.1]", "[192.0.2.1]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wrongKeyNetwork(c.address), c.network) << c.address;
}

TEST(WrongKeyCeiling, PastItEveryKeyWaitsAndItIsReachedOnceAMinute) {
  WrongKeyCeiling ceiling(3, 60s);
  const auto start = WrongKeyCeiling::Clock::time_point{} + 1000s;
  EXPECT_TRUE(ceiling.check(start).allowed);
  EXPECT_FALSE(ceiling.failed(start));
  EXPECT_FALSE(ceiling.failed(start + 1s));
  EXPECT_TRUE(ceiling.check(start + 2s).allowed);
  EXPECT_TRUE(ceiling.failed(start + 2s)) << "the third reaches it";
  auto verdict = ceiling.check(start + 10s);
  EXPECT_FALSE(verdict.allowed);
  EXPECT_EQ(verdict.retryAfter, 50s);
  EXPECT_FALSE(ceiling.failed(start + 11s)) << "reached once a minute";
  EXPECT_TRUE(ceiling.check(start + 60s).allowed) << "a new minute";
  EXPECT_FALSE(ceiling.failed(start + 60s));
  EXPECT_FALSE(ceiling.failed(start + 61s));
  EXPECT_TRUE(ceiling.failed(start + 62s)) << "and is reached again in it";
}

}  // namespace
}  // namespace palaverly::services
