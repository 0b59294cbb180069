/*
 * Answers pad requests by HTTP method: GET lists the entries as JSON, POST stores one and
 * broadcasts it, DELETE removes the one whose key is in the query. The entries live in the hub, so
 * nothing is kept here between requests.
 */
#include "services/pad_handler.hpp"

#include <array>
#include <string>

#include "base/json_reader.hpp"
#include "base/timestamp.hpp"
#include "chat/message.hpp"
#include "chat/pad.hpp"

namespace palaverly::services {
namespace {

constexpr std::string_view kOk = R"({"status":"ok"})";

void listEntries(chat::Hub& hub, net::HttpResponse& response) {
  auto entries = hub.padEntries().snapshot();
  net::writeJson(response, chat::encodePadEntries(entries));
}

// Stores the entry and tells every open page; the chat log never sees pad traffic.
void storeEntry(chat::Hub& hub, const net::HttpRequest& request, net::HttpResponse& response) {
  chat::PadEntry entry;
  // Each field points into entry, so decoding fills it in place.
  const std::array<base::JsonTextField, 3> fields = {{
      {"key", &entry.key},
      {"value", &entry.value},
      {"author", &entry.author},
  }};
  auto document = base::JsonDocument::parse(request.body, base::JsonExtent::firstValue);
  // root() is reached only after a successful parse. An empty key gets the same 400 as a body that
  // does not decode.
  if (!document || !base::decodeTextFields(document->root(), fields) || entry.key.empty()) {
    net::writeError(response, 400, "key required");
    return;
  }
  entry.updatedAt = base::timestampNow();
  chat::Message announcement;
  announcement.timestamp = entry.updatedAt;
  announcement.user = entry.author;
  announcement.text = "pad/" + entry.key + " = " + entry.value;
  announcement.kind = "status";
  hub.padEntries().store(std::move(entry));
  hub.broadcast(announcement);
  net::writeJson(response, kOk);
}

void removeEntry(chat::Hub& hub, const net::HttpRequest& request, net::HttpResponse& response) {
  auto key = request.queryValue("key");
  // A missing or empty key removes nothing and still gets the ok answer.
  if (key && !key->empty()) hub.padEntries().remove(*key);
  net::writeJson(response, kOk);
}

}  // namespace

boost::asio::awaitable<void> handlePad(chat::Hub& hub, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  // Also the whole answer to a method the pad does not know: an empty JSON-typed 200.
  response.headers.set("Content-Type", "application/json");
  if (request.method == "GET") {
    listEntries(hub, response);
  } else if (request.method == "POST") {
    storeEntry(hub, request, response);
  } else if (request.method == "DELETE") {
    removeEntry(hub, request, response);
  }
  co_return;
}

}  // namespace palaverly::services
