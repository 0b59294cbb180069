/*
 * Turns the body of a send request into a chat message, checks that the requester may use the
 * sender's name, and only then posts it to the hub, so a refused request leaves nothing in the
 * room.
 */
#include "chat/incoming.hpp"
#include "routes/handlers.hpp"
#include "routes/user_names.hpp"

namespace palaverly::routes {

net::RouteAnswer handleSend(chat::Hub& hub, const agents::AgentRegistry& agents, const Access& access,
                            net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  // A person's "from" may be left out: it is theirs.
  auto message = chat::messageFromSendRequest(request.body, request.person);
  if (!message) co_return std::move(message).error();
  // Checks the name the message ended up with, whether given or filled in.
  if (auto problem = senderProblem(agents, access, request, message->user)) {
    co_return base::failure(base::ErrorKind::forbidden, std::move(*problem));
  }
  hub.post(*message, chat::Handoff::fromScript());
  net::writeJson(exchange.response(), R"({"status":"ok"})");
  co_return base::Result<void>();
}

}  // namespace palaverly::routes
