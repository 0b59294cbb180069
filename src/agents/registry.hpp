#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palaverly::agents {

// How much of the room's recent conversation a turn's request carries before its prompt; no
// context unless both are above 0.
struct ContextBounds {
  std::size_t messages = 0;
  std::size_t bytes = 0;

  bool any() const { return messages > 0 && bytes > 0; }
};

inline constexpr std::size_t kDefaultContextMessages = 40;
inline constexpr std::size_t kDefaultContextBytes = 32 * 1024;

// An agent's bounds from what a setting or its file gives (nullopt: not given). An agent with a
// model of its own is on a plain model server, which remembers nothing: it gets the defaults.
// One on the agent runtime (no model) keeps its own conversation there, so it gets none unless
// a bound is given; then the other is the default.
ContextBounds contextBoundsFor(bool hasModel, std::optional<std::size_t> messages, std::optional<std::size_t> bytes);

struct AgentConfig {
  std::string name;   // display name: the sender of its replies, what texts are searched for
  std::string agent;  // the agent's id in the agent runtime, unique per machine only
  std::string host;   // host key of its machine, also the key of its gateway
  // The "model" of its gateway requests; empty: "openclaw:" + `agent`, the runtime's own name.
  std::string model{};
  bool streams = false;  // its gateway answers are asked for as a stream and shown as they grow
  ContextBounds context{};
  // Lines of its own, after the shared system prompt (and ahead of a direct prompt).
  std::string instructions{};
};

// The agents, keyed by lower-case agent key. Built once at start, read-only after.
class AgentRegistry {
 public:
  struct Entry {
    std::string key;
    AgentConfig config;
    std::string loweredName;  // kept for the name search every group message makes
  };

  // The built-in three: `firstHost` runs this server and Zarel and Ovet; `secondHost` runs Ulvo.
  AgentRegistry(const std::string& firstHost, const std::string& secondHost);
  // Agents of the caller's choosing, in this order; keys lower-case and unique.
  explicit AgentRegistry(std::vector<Entry> entries);

  // Exact key lookup; callers lower a name first.
  const AgentConfig* find(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  // The keys, in order: what tells a direct room's agent from its person.
  std::vector<std::string> keys() const;
  // The most context any agent takes: what the room's recent messages must hold.
  ContextBounds widestContext() const;

 private:
  std::vector<Entry> entries_;
};

// The owner of the deployment, as a person's name in the room: named in the system prompt, and
// an agent's reply that mentions it sends the owner a notification.
inline constexpr std::string_view kDefaultOwner = "Orvik";

// The system prompt that heads every group prompt, naming every agent with its host, and the
// owner among the humans.
std::string composeSystemPrompt(const AgentRegistry& agents, std::string_view owner = kDefaultOwner);
// One agent's: the shared one, then its own instructions after an empty line, when it has any.
std::string agentSystemPrompt(std::string_view systemPrompt, const AgentConfig& cfg);

// The agents as [{"host":..,"id":..,"name":..},...], in the registry's order.
std::string encodeAgentList(const AgentRegistry& agents);

}  // namespace palaverly::agents
