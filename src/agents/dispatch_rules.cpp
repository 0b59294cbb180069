// Which agents a message or a reply goes to: the entry rules of dispatch, kept apart from the
// turns they start so that they read, and are tested, as the rules they are.
#include <string>
#include <string_view>
#include <vector>

#include "agents/dispatch.hpp"
#include "base/unicode.hpp"

namespace palaverly::agents {

// Agents are picked by plain substring matching on lowered names, so a name inside a longer word
// counts as well. The functions keep no state and give back registry keys, the lists in the
// registry's order. An empty string or list means that no agent takes the message.
std::string dmTarget(const AgentRegistry& agents, std::string_view room, std::string_view user) {
  if (room.starts_with("dm:")) room.remove_prefix(3);
  std::string sender = base::toLower(user);
  for (;;) {
    auto dash = room.find('-');
    std::string part = base::toLower(room.substr(0, dash));
    // For room "dm:ana-bot" and sender "Ana", "ana" is skipped as the sender and "bot" is returned
    // if registered. Parts are looked up singly, so a key containing a dash is not matched whole.
    if (part != sender && agents.find(part)) return part;
    if (dash == std::string_view::npos) return {};
    room.remove_prefix(dash + 1);
  }
}

std::vector<std::string> groupTargets(const AgentRegistry& agents, std::string_view text) {
  std::string lowered = base::toLower(text);
  std::vector<std::string> named;
  for (const auto& entry : agents.entries()) {
    if (lowered.find(entry.loweredName) != std::string::npos) named.push_back(entry.key);
  }
  if (named.empty()) {
    for (const auto& entry : agents.entries()) named.push_back(entry.key);
  }
  return named;
}

std::vector<std::string> relayTargets(const AgentRegistry& agents, std::string_view speaker, std::string_view reply) {
  std::string lowered = base::toLower(reply);
  std::string speakerFolded = base::foldCase(speaker);
  std::vector<std::string> candidates;
  std::vector<std::string> named;
  for (const auto& entry : agents.entries()) {
    // Skipped before either list is filled, so a reply that names only its own speaker goes to all
    // the others.
    if (base::foldCase(entry.key) == speakerFolded) continue;
    candidates.push_back(entry.key);
    if (lowered.find(entry.loweredName) != std::string::npos) named.push_back(entry.key);
  }
  return named.empty() ? candidates : named;
}

bool mentionsOwner(std::string_view text, std::string_view loweredOwner) {
  // An empty owner would be found in any text, hence the check first.
  return !loweredOwner.empty() && base::toLower(text).find(loweredOwner) != std::string::npos;
}

}  // namespace palaverly::agents
