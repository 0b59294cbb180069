#include "chat/log_search.hpp"
#include "routes/handlers.hpp"
#include "routes/reader.hpp"

namespace palaverly::routes {

net::RouteAnswer handleSearch(chat::Hub& hub, const services::People& people, base::WorkPool& scans,
                              net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  auto log = hub.log();
  const std::uint64_t end = log->end();
  auto wanted = chat::searchRequestFrom(*log, end, request.queryValue("q"), request.queryValue("before"),
                                        request.queryValue("limit"));
  if (!wanted) co_return std::move(wanted).error();
  // Others' direct rooms are never hits.
  wanted->visible = [&hub, reader = readerOf(request, people)](const chat::Message& message) {
    return hub.mayRead(message.room, reader);
  };
  // The scan reads up to 64 MiB: on a thread of its own, never one of the connections'. The
  // job holds the file, which a reopen meanwhile keeps open for it.
  // Named, not written in the co_await: see WorkPool::run.
  auto scan = [log = std::move(log), search = std::move(*wanted)] {
    return chat::encodeSearchPage(chat::searchLog(*log, search));
  };
  auto answer = co_await scans.run(std::move(scan));
  if (!answer) {
    response.headers.set("Retry-After", "1");
    co_return base::failure(base::ErrorKind::unavailable, "too many searches at once, try again");
  }
  net::writeJson(response, *answer);
  response.headers.set("Cache-Control", "no-store");
  co_return base::Result<void>();
}

}  // namespace palaverly::routes
