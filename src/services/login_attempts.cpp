#include "services/login_attempts.hpp"

#include <algorithm>

namespace palaverly::services {

LoginAttempts::LoginAttempts(unsigned allowed, std::chrono::seconds window, std::size_t addresses)
    : allowed_(allowed), window_(window), addresses_(std::max<std::size_t>(addresses, 1)) {}

LoginAttempts::Verdict LoginAttempts::check(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto found = records_.find(std::string(address));
  if (found == records_.end()) return {};
  const Record& record = found->second;
  if (now - record.windowStart >= window_ || record.failures < allowed_) return {};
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

}  // namespace palaverly::services
