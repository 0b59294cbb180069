#pragma once
// Wrong access keys, counted per client address, per network and over all: past a few in a
// minute, that address (or network, or everyone) may not try again until the minute is over, so
// the key cannot be guessed at network speed, nor from the many addresses of one network (an
// IPv6 /64 is a client's own), nor from many networks at once.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace palaverly::services {

// The network an address (as the logs know it: IPv4 dotted, IPv6 in brackets or bare) belongs to for the
// count of wrong keys: its IPv4 /24 as "192.0.2.0/24", its IPv6 /64 as "[2001:db8:1:2::]/64". Text
// that is no address is its own network.
std::string wrongKeyNetwork(std::string_view address);

class LoginAttempts {
 public:
  using Clock = std::chrono::steady_clock;

  // `allowed` wrong keys per `window` and address; at most `addresses` addresses are
  // remembered (the table of an attacker who changes address often stays bounded).
  explicit LoginAttempts(unsigned allowed = 5, std::chrono::seconds window = std::chrono::minutes(1),
                         std::size_t addresses = 10000);

  // Whether a key from `address` may be tried now; when not, how long until it may.
  struct Verdict {
    bool allowed = true;
    std::chrono::seconds retryAfter{0};
  };
  Verdict check(std::string_view address, Clock::time_point now = Clock::now());

  // A wrong key from `address`.
  void failed(std::string_view address, Clock::time_point now = Clock::now());

 private:
  struct Record {
    Clock::time_point windowStart;
    unsigned failures = 0;
  };
  void makeRoom(Clock::time_point now);

  const unsigned allowed_;
  const std::chrono::seconds window_;
  const std::size_t addresses_;
  std::mutex mu_;
  std::unordered_map<std::string, Record> records_;
};

// One count of wrong keys over every address: past `allowed` in a window, every key waits for
// the window's end.
class WrongKeyCeiling {
 public:
  using Clock = LoginAttempts::Clock;
  explicit WrongKeyCeiling(unsigned allowed = 100, std::chrono::seconds window = std::chrono::minutes(1))
      : allowed_(allowed), window_(window) {}

  LoginAttempts::Verdict check(Clock::time_point now = Clock::now());
  // A wrong key from anywhere; true for the one that reaches the ceiling, once a window.
  bool failed(Clock::time_point now = Clock::now());
  unsigned allowed() const { return allowed_; }

 private:
  const unsigned allowed_;
  const std::chrono::seconds window_;
  std::mutex mu_;
  Clock::time_point windowStart_{};
  unsigned failures_ = 0;
};

}  // namespace palaverly::services
