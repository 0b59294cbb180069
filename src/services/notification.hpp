#pragma once
// The owner's phone notification when an agent mentions them in the room: one POST to a push
// topic, sent in the background; whether it arrives changes nothing here.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/http_fetch.hpp"

namespace palaverly::services {

struct NotificationSettings {
  std::string topicUrl;  // empty: no notifications
  std::string accessToken;
  std::string chatUrl;  // the page a tap on the notification opens
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

class OwnerNotifier {
 public:
  OwnerNotifier(boost::asio::any_io_executor executor, NotificationSettings settings, base::HttpFetch fetch);

  // Starts the request and returns at once; nobody waits for it, and its outcome is neither
  // logged nor retried. Nothing is sent without a topic, nor once stop() has begun. A request
  // outlives this object unless stopped.
  void notifyOwner(std::string from, std::string text) const;

  // For a stop of the server: no notification starts from now on, those under way are
  // abandoned (their connections close), and this completes once their tasks have ended (true)
  // or after `bound` (false).
  boost::asio::awaitable<bool> stop(std::chrono::steady_clock::duration bound) const;

  // The requests under way, shared with their tasks.
  struct Sending;

 private:
  boost::asio::any_io_executor executor_;
  NotificationSettings settings_;
  base::HttpFetch fetch_;
  std::shared_ptr<Sending> sending_;
};

// The start of a message for the notification: past 200 bytes, the first 200 and "...". The cut
// counts bytes and may split a character.
std::string cutPreview(std::string_view text);

}  // namespace palaverly::services
