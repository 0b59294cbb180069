#include "chat/incoming.hpp"
#include "routes/handlers.hpp"
#include "routes/user_names.hpp"

namespace palaverly::routes {

boost::asio::awaitable<void> handleSend(chat::Hub& hub, const agents::AgentRegistry& agents, const Access& access,
                                        net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  if (request.method != "POST") {
    net::writeError(response, 405, "POST only");
    co_return;
  }
  // A person's "from" may be left out: it is theirs.
  auto message = chat::messageFromSendRequest(request.body, request.person);
  if (!message) {
    net::writeError(response, 400, message.error().message);
    co_return;
  }
  if (auto problem = senderProblem(agents, access, request, message->user)) {
    net::writeError(response, 403, *problem);
    co_return;
  }
  hub.post(*message, chat::Handoff::fromScript());
  net::writeJson(response, R"({"status":"ok"})");
}

}  // namespace palaverly::routes
