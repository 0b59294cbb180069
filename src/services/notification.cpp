#include "services/notification.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "net/http_client.hpp"

namespace palaverly::services {
namespace {

constexpr std::size_t kPreviewBytes = 200;

boost::asio::awaitable<void> sendNotification(net::HttpClientRequest request, std::chrono::milliseconds timeout) {
  auto result = co_await net::fetch(std::move(request), timeout);
  (void)result;
}

}  // namespace

std::string cutPreview(std::string_view text) {
  if (text.size() <= kPreviewBytes) return std::string(text);
  std::string preview(text.substr(0, kPreviewBytes));
  preview += "...";
  return preview;
}

void notifyOrvik(const boost::asio::any_io_executor& executor, NotificationSettings settings, std::string from,
                 std::string text) {
  if (settings.topicUrl.empty()) return;
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = std::move(settings.topicUrl);
  request.headers = {{"Title", "palaverly \xE2\x80\x94 " + from},
                     {"Authorization", "Bearer " + settings.accessToken},
                     {"Click", std::move(settings.chatUrl)}};
  request.body = from + ": " + cutPreview(text);
  boost::asio::co_spawn(executor, sendNotification(std::move(request), settings.timeout), boost::asio::detached);
}

}  // namespace palaverly::services
