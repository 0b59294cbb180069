/*
 * Limits guessing by counting wrong keys in fixed windows, per address in LoginAttempts and in one
 * total in WrongKeyCeiling. The caller asks check() before trying a key and reports a wrong one
 * with failed(); check() itself counts nothing. A window opens at the first failure and is not
 * extended by later ones.
 */
#include "services/login_attempts.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace palaverly::services {

std::string wrongKeyNetwork(std::string_view address) {
  std::string text(address);
  const bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
  if (bracketed) text = text.substr(1, text.size() - 2);
  std::array<unsigned char, 16> bytes{};
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (!bracketed && ::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    bytes[3] = 0;
    ::inet_ntop(AF_INET, bytes.data(), out.data(), out.size());
    return std::string(out.data()) + "/24";
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    ::inet_ntop(AF_INET6, bytes.data(), out.data(), out.size());
    return "[" + std::string(out.data()) + "]/64";
  }
  return std::string(address);
}

// Room for at least one address, because makeRoom() erases the oldest record and needs one to
// exist.
LoginAttempts::LoginAttempts(unsigned allowed, std::chrono::seconds window, std::size_t addresses)
    : allowed_(allowed), window_(window), addresses_(std::max<std::size_t>(addresses, 1)) {}

LoginAttempts::Verdict LoginAttempts::check(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto found = records_.find(std::string(address));
  if (found == records_.end()) return {};
  const Record& record = found->second;
  if (now - record.windowStart >= window_ || record.failures < allowed_) return {};
  // Rounded up, so that a client waiting the seconds it was told finds the window over: with 60
  // seconds begun 30.5 seconds ago, 29.5 are left and it hears 30.
  const auto left = std::chrono::ceil<std::chrono::seconds>(record.windowStart + window_ - now);
  return {false, std::max(left, std::chrono::seconds(1))};
}

void LoginAttempts::failed(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto found = records_.find(std::string(address));
  if (found == records_.end()) {
    if (records_.size() >= addresses_) makeRoom(now);
    found = records_.emplace(std::string(address), Record{now, 0}).first;
  }
  Record& record = found->second;
  // A record whose window has run out is started afresh in place, with this failure as its first.
  if (now - record.windowStart >= window_) record = Record{now, 0};
  ++record.failures;
}

// Forgets the addresses whose minute is over; when every one is recent, the one whose minute
// began first. A full table costs one pass over it, and only when a new address fails.
void LoginAttempts::makeRoom(Clock::time_point now) {
  std::erase_if(records_, [&](const auto& entry) { return now - entry.second.windowStart >= window_; });
  if (records_.size() < addresses_) return;
  auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
    return a.second.windowStart < b.second.windowStart;
  });
  records_.erase(oldest);
}

LoginAttempts::Verdict WrongKeyCeiling::check(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (failures_ < allowed_ || now - windowStart_ >= window_) return {};
  const auto left = std::chrono::ceil<std::chrono::seconds>(windowStart_ + window_ - now);
  return {false, std::max(left, std::chrono::seconds(1))};
}

bool WrongKeyCeiling::failed(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // With no failures yet, windowStart_ holds no real start, so the first failure sets it whatever
  // the clock says.
  if (failures_ == 0 || now - windowStart_ >= window_) {
    windowStart_ = now;
    failures_ = 0;
  }
  // Equality makes this true once a window: with 100 allowed, the 100th failure gives true and the
  // 101st false.
  return ++failures_ == allowed_;
}

}  // namespace palaverly::services
