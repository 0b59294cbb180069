/*
 * Answers with the registry's agents as JSON, without suspending or returning an error.
 */
#include "routes/handlers.hpp"

namespace palaverly::routes {

net::RouteAnswer handleAgentList(const agents::AgentRegistry& agents, net::HttpExchange& exchange) {
  net::writeJson(exchange.response(), agents::encodeAgentList(agents));
  co_return base::Result<void>();
}

}  // namespace palaverly::routes
