#pragma once
// The owner's phone notification when someone writes in the room: one POST to a push
// topic, sent in the background; whether it arrives changes nothing here.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace palaverly::services {

struct NotificationSettings {
  std::string topicUrl;  // empty: no notifications
  std::string accessToken;
  std::string chatUrl;  // the page a tap on the notification opens
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// Starts the request on `executor` and returns at once; nobody waits for it, and its outcome
// is neither logged nor retried.
void notifyOrvik(const boost::asio::any_io_executor& executor, NotificationSettings settings, std::string from,
                 std::string text);

// The start of a message for the notification: past 200 bytes, the first 200 and "...". The cut
// counts bytes and may split a character.
std::string cutPreview(std::string_view text);

}  // namespace palaverly::services
