#pragma once
// The agents the server starts with: those of the agents file, or the three built-in ones with
// the settings' machines, gateways and models.
#include <string>
#include <utility>
#include <vector>

#include "agents/gateway_pool.hpp"
#include "agents/registry.hpp"
#include "base/result.hpp"
#include "server/settings.hpp"

namespace palaverly::server {

struct AgentSetup {
  agents::AgentRegistry registry;
  // The gateway of each host key that has one; the agents of other hosts run the tool.
  std::vector<std::pair<std::string, agents::GatewayConfig>> gateways;
};

// Fails with "PALAVERLY_AGENTS: FILE line N: reason", or why the file cannot be read. A file
// that names its gateways' tokens itself and that others may read is logged as such.
base::Result<AgentSetup> setUpAgents(const Settings& settings);

// Logs, once, the agents that can be reached neither by a gateway nor by the tool, which is not
// found: their turns would each answer with an error.
void reportUnreachableAgents(const AgentSetup& agents, const std::string& toolPath);

}  // namespace palaverly::server
