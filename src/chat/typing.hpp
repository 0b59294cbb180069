#pragma once
// A person typing, as the room's other pages are told: at most one frame a page per interval,
// so that a page sending one per keystroke costs the room little.
#include <chrono>
#include <optional>
#include <string>

#include "chat/message.hpp"

namespace palaverly::chat {

inline constexpr std::chrono::milliseconds kTypingInterval{3000};

// One page's signals: a signal is told when the last one told is at least `interval` old.
class TypingThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TypingThrottle(std::chrono::milliseconds interval = kTypingInterval) : interval_(interval) {}

  // Whether a signal at `now` is told; a signal dropped does not move the next one's time.
  bool admit(Clock::time_point now) {
    if (last_ && now - *last_ < interval_) return false;
    last_ = now;
    return true;
  }

 private:
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_;
};

// The frame that tells that `user` is typing in `room`, stamped now: kind "typing", an empty
// text, and no room for the group's.
Message typingNotice(std::string user, std::string room);

}  // namespace palaverly::chat
