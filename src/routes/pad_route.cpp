#include "chat/names.hpp"
#include "routes/handlers.hpp"

namespace palaverly::routes {
namespace {

constexpr std::string_view kOk = R"({"status":"ok"})";

}  // namespace

net::RouteAnswer handlePad(services::Pad& pad, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  // Also the whole answer to a method the pad does not know: an empty JSON-typed 200.
  response.headers.set("Content-Type", "application/json");
  if (request.method == "GET") {
    net::writeJson(response, services::encodePadEntries(pad.snapshot()));
  } else if (request.method == "POST") {
    auto entry = services::padEntryFromRequest(request.body);
    if (!entry) co_return std::move(entry).error();
    // A person's entries are theirs, whatever the body says.
    if (!request.person.empty()) entry->author = request.person;
    if (auto problem = chat::userNameProblem(entry->author)) {
      co_return base::failure(base::ErrorKind::badRequest, std::move(*problem));
    }
    if (auto stored = pad.set(std::move(*entry)); !stored) co_return stored;
    net::writeJson(response, kOk);
  } else if (request.method == "DELETE") {
    auto key = request.queryValue("key");
    if (key && !key->empty()) pad.remove(*key);
    net::writeJson(response, kOk);
  }
  co_return base::Result<void>();
}

}  // namespace palaverly::routes
