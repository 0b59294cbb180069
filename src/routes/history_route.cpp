#include <algorithm>

#include "chat/log_pages.hpp"
#include "routes/handlers.hpp"
#include "routes/reader.hpp"

namespace palaverly::routes {

net::RouteAnswer handleHistory(chat::Hub& hub, const services::People& people, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  // One file and one end for the whole request: a cursor is checked against what is then read.
  const auto log = hub.log();
  const std::uint64_t end = log->end();
  auto wanted = chat::historyRequestFrom(*log, end, request.queryValue("before"), request.queryValue("after"),
                                         request.queryValue("limit"));
  if (!wanted) co_return std::move(wanted).error();
  // Read in place, as a join's history is: at most 500 lines of at most 64 KiB, whatever the log's size.
  chat::HistoryPage page = chat::readHistoryPage(*log, end, *wanted);
  // Others' direct rooms are left out of the page; its cursors stay where its lines are.
  const std::string reader = readerOf(request, people);
  std::erase_if(page.messages, [&](const chat::Message& message) { return !hub.mayRead(message.room, reader); });
  net::writeJson(response, chat::encodeHistoryPage(page));
  response.headers.set("Cache-Control", "no-store");
  co_return base::Result<void>();
}

}  // namespace palaverly::routes
