#pragma once
// The agents file: a person's own agents, their machines and gateways, in TOML. Without one the
// server has its three built-in agents.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/gateway_pool.hpp"
#include "agents/registry.hpp"
#include "base/result.hpp"

namespace palaverly::agents {

// What an agent takes when its file leaves a field out.
struct AgentDefaults {
  std::string hostName;  // a machine's host key when it gives none: this machine's host name
  bool streams = false;  // PALAVERLY_STREAM
  std::optional<std::size_t> contextMessages;  // PALAVERLY_CONTEXT_MESSAGES, when set
  std::optional<std::size_t> contextBytes;     // PALAVERLY_CONTEXT_BYTES, when set
};

// A variable of the environment, nullopt when unset or empty.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct AgentsFile {
  std::vector<AgentRegistry::Entry> agents;  // in the file's order
  // Host key and gateway of each machine that has one, in the file's order.
  std::vector<std::pair<std::string, GatewayConfig>> gateways;
  bool holdsTokens = false;  // a gateway's token is written in the file itself, not named
};

// Reads the file's text. Fails with "NAME line N: reason" (NAME being `sourceName`): the TOML
// parser's own reason, or a key it does not know, a value of the wrong kind, a name that is not
// unique in any letter case or is reserved ("system", "group", "dm", "anon"), an agent on a
// machine the file does not have, or two gateways for one host.
base::Result<AgentsFile> parseAgentsFile(std::string_view text, std::string_view sourceName,
                                         const AgentDefaults& defaults, const VariableLookup& variable);

}  // namespace palaverly::agents
