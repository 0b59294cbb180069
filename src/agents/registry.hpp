#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The owner of the deployment, as a person's name in the room: named in the system prompt, and
// an agent's reply that mentions it sends the owner a notification.
inline constexpr std::string_view kDefaultOwner = "Orvik";

// The system prompt that heads every group prompt, naming every agent with its host, and the
// owner among the humans.
std::string composeSystemPrompt(const AgentRegistry& agents, std::string_view owner = kDefaultOwner);

// The agents as [{"host":..,"id":..,"name":..},...], in the registry's order.
std::string encodeAgentList(const AgentRegistry& agents);

}  // namespace palaverly::agents
