/*
 * Answers with the registry's agents as JSON, whatever the method, and never suspends.
 */
#include "routes/handlers.hpp"

namespace palaverly::routes {

boost::asio::awaitable<void> handleAgentList(const agents::AgentRegistry& agents, net::HttpExchange& exchange) {
  net::writeJson(exchange.response(), agents::encodeAgentList(agents));
  co_return;
}

}  // namespace palaverly::routes
