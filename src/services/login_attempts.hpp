#pragma once
// Wrong access keys, counted per client address: past a few in a minute, that address may not
// try again until the minute is over, so the key cannot be guessed at network speed.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace palaverly::services {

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

}  // namespace palaverly::services
