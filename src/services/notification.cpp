/*
 * Builds the push request, with a shortened message in its body, and hands it to a detached
 * coroutine. That coroutine awaits the fetch and adds the outcome to one of two counters, sent or
 * failed.
 */
#include "services/notification.hpp"

#include <utility>

#include "base/metrics.hpp"
#include "base/spawn_detached.hpp"

namespace palaverly::services {
namespace {

constexpr std::size_t kPreviewBytes = 200;

// The parameters are taken by value because the coroutine outlives the call that started it:
// references to notifyOwner's locals would dangle once it resumes.
boost::asio::awaitable<void> sendNotification(base::HttpFetch fetch, base::HttpClientRequest request,
                                              std::chrono::milliseconds timeout) {
  // Whatever comes back, the chat goes on as before.
  auto result = co_await fetch(std::move(request), timeout);
  // A failed fetch has no status to read, so `result` is tested first; a redirect such as 302
  // counts as failed.
  const bool sent = result && result->status >= 200 && result->status < 300;
  base::Metrics::add(sent ? base::metrics().notificationsSent : base::metrics().notificationsFailed);
}

}  // namespace

std::string cutPreview(std::string_view text) {
  if (text.size() <= kPreviewBytes) return std::string(text);
  std::string preview(text.substr(0, kPreviewBytes));
  // The dots come on top of the limit: a text of 201 bytes becomes 203.
  preview += "...";
  return preview;
}

OwnerNotifier::OwnerNotifier(boost::asio::any_io_executor executor, NotificationSettings settings,
                             base::HttpFetch fetch)
    : executor_(std::move(executor)), settings_(std::move(settings)), fetch_(std::move(fetch)) {}

void OwnerNotifier::notifyOwner(std::string from, std::string text) const {
  if (settings_.topicUrl.empty()) return;
  base::HttpClientRequest request;
  request.method = "POST";
  request.url = settings_.topicUrl;
  request.headers = {{"Title", "palaverly \xE2\x80\x94 " + from},
                     {"Authorization", "Bearer " + settings_.accessToken},
                     {"Click", settings_.chatUrl}};
  request.body = from + ": " + cutPreview(text);
  base::spawnDetached(executor_, sendNotification(fetch_, std::move(request), settings_.timeout),
                      "owner notification from " + from);
}

}  // namespace palaverly::services
