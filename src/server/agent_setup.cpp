/*
 * Builds the registry of agents and the list of gateways for the start, and reports the agents
 * that nothing can reach. Without an agents file the built-in entries are adjusted from the
 * settings; with one, the parser supplies agents and gateways, and the settings only give
 * defaults. Gateways are keyed by host in both cases, and the report matches those keys against
 * each agent's host.
 */
#include "server/agent_setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agents/agents_file.hpp"
#include "base/process_log.hpp"

namespace palaverly::server {
namespace {

// A variable set to nothing counts as unset. The name is copied because getenv needs a terminated
// string, which a view does not promise.
std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

AgentSetup builtInAgents(const Settings& settings) {
  // Built for its entries only: they are copied, changed and moved into the registry that is
  // returned.
  const agents::AgentRegistry builtIn(settings.firstHost, settings.secondHost);
  std::vector<agents::AgentRegistry::Entry> entries = builtIn.entries();
  for (auto& entry : entries) {
    // Models are looked up by the entry's key, not its display name; an entry without a match
    // keeps its own.
    if (auto model = settings.agentModels.find(entry.key); model != settings.agentModels.end()) {
      entry.config.model = model->second;
    }
    entry.config.streams = settings.streamReplies;
    // Must follow the choice of model, since the bounds depend on whether one is named.
    entry.config.context =
        agents::contextBoundsFor(!entry.config.model.empty(), settings.contextMessages, settings.contextBytes);
  }
  AgentSetup setup{agents::AgentRegistry(std::move(entries)), {}};
  // A machine without a gateway reaches its agents through the command-line tool.
  if (!settings.firstGateway.url.empty()) {
    setup.gateways.emplace_back(settings.firstHost,
                                agents::GatewayConfig{settings.firstGateway.url, settings.firstGateway.token});
  }
  if (!settings.secondGateway.url.empty()) {
    setup.gateways.emplace_back(settings.secondHost,
                                agents::GatewayConfig{settings.secondGateway.url, settings.secondGateway.token});
  }
  return setup;
}

bool readableByOthers(const std::string& path) {
  struct stat info {};
  // Mode 0640 has the group's read bit and gives true, 0600 gives false; a failed stat gives false
  // too.
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// Whether the tool can be started: a path with a slash as it is, else a name found on PATH.
bool toolFound(const std::string& tool) {
  if (tool.find('/') != std::string::npos) return ::access(tool.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const std::size_t colon = dirs.find(':');
    // Without a further colon substr takes all that is left, so the last directory is still tried
    // before the search gives up.
    std::string dir(dirs.substr(0, colon));
    // An empty element means the working directory: "/usr/bin::/bin" searches /usr/bin, "." and
    // /bin. An unset PATH is one empty element, so only "." is searched.
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

base::Result<AgentSetup> setUpAgents(const Settings& settings) {
  if (settings.agentsFile.empty()) return builtInAgents(settings);
  std::ifstream in(settings.agentsFile, std::ios::binary);
  std::stringstream text;
  // An empty file sets the fail bit on text, not on in, and so goes on to the parser as empty
  // text.
  if (in.is_open()) text << in.rdbuf();
  if (!in.is_open() || in.bad()) return base::failure("PALAVERLY_AGENTS: cannot read " + settings.agentsFile);
  const agents::AgentDefaults defaults{settings.firstHost, settings.streamReplies, settings.contextMessages,
                                       settings.contextBytes};
  auto file = agents::parseAgentsFile(text.str(), settings.agentsFile, defaults, variable);
  if (!file) return base::failure("PALAVERLY_AGENTS: " + file.error().message);
  // This only warns; the start goes on with the file as it is.
  if (file->holdsTokens && readableByOthers(settings.agentsFile)) {
    base::logLine("PALAVERLY_AGENTS: " + settings.agentsFile +
                  " holds gateway tokens and others may read it; make it mode 0600, or name each token's "
                  "variable with gateway_token_env");
  }
  return AgentSetup{agents::AgentRegistry(std::move(file->agents)), std::move(file->gateways)};
}

void reportUnreachableAgents(const AgentSetup& agents, const std::string& toolPath) {
  std::string names;
  for (const auto& entry : agents.registry.entries()) {
    const bool hasGateway = std::any_of(agents.gateways.begin(), agents.gateways.end(),
                                        [&](const auto& gateway) { return gateway.first == entry.config.host; });
    if (hasGateway) continue;
    if (!names.empty()) names += ", ";
    names += entry.config.name;
  }
  // PATH is searched only if some agent lacks a gateway.
  if (names.empty() || toolFound(toolPath)) return;
  base::logLine("agents without a gateway and without the agent tool: " + names + " (no \"" + toolPath +
                "\" found; set PALAVERLY_OPENCLAW or give their machines a gateway); each turn of theirs answers "
                "with an error");
}

}  // namespace palaverly::server
