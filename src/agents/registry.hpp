#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_exchange.hpp"

namespace palaverly::agents {

struct AgentConfig {
  std::string name;   // display name: the sender of its replies, what texts are searched for
  std::string agent;  // the agent's id in the agent runtime, unique per machine only
  std::string host;   // host key of its machine, also the key of its gateway
};

// The built-in agents, keyed by lower-case agent key. Built once at start, read-only after.
class AgentRegistry {
 public:
  struct Entry {
    std::string key;
    AgentConfig config;
    std::string loweredName;  // kept for the name search every group message makes
  };

  // `firstHost` runs this server and Zarel and Ovet; `secondHost` runs Ulvo.
  AgentRegistry(const std::string& firstHost, const std::string& secondHost);

  // Exact key lookup; callers lower a name first.
  const AgentConfig* find(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The system prompt that heads every group prompt, naming every agent with its host.
std::string composeSystemPrompt(const AgentRegistry& agents);

// "/api/agents": the agents as [{"host":..,"id":..,"name":..},...], for any method.
boost::asio::awaitable<void> handleAgentList(const AgentRegistry& agents, net::HttpExchange& exchange);

}  // namespace palaverly::agents
