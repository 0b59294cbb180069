#include "chat/names.hpp"
#include "routes/handlers.hpp"

namespace palaverly::routes {
namespace {

constexpr std::string_view kOk = R"({"status":"ok"})";

}  // namespace

boost::asio::awaitable<void> handlePad(services::Pad& pad, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  // Also the whole answer to a method the pad does not know: an empty JSON-typed 200.
  response.headers.set("Content-Type", "application/json");
  if (request.method == "GET") {
    net::writeJson(response, services::encodePadEntries(pad.snapshot()));
  } else if (request.method == "POST") {
    auto entry = services::padEntryFromRequest(request.body);
    if (!entry) {
      net::writeError(response, 400, entry.error().message);
      co_return;
    }
    // A person's entries are theirs, whatever the body says.
    if (!request.person.empty()) entry->author = request.person;
    if (auto problem = chat::userNameProblem(entry->author)) {
      net::writeError(response, 400, *problem);
      co_return;
    }
    if (auto stored = pad.set(std::move(*entry)); !stored) {
      net::writeError(response, 413, stored.error().message);
      co_return;
    }
    net::writeJson(response, kOk);
  } else if (request.method == "DELETE") {
    auto key = request.queryValue("key");
    if (key && !key->empty()) pad.remove(*key);
    net::writeJson(response, kOk);
  }
  co_return;
}

}  // namespace palaverly::routes
