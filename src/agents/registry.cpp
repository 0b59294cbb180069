/*
 * Keeps the agents in one ordered list and derives from it what the rest of the server asks for: a
 * lookup by key, the widest context bounds, the system prompt's participants and a JSON list. Both
 * constructors fill in each entry's lowered name, and the other methods only read, so they take no
 * lock. The free functions at the end work from the registry's entries or one agent's config and
 * keep no state.
 */
#include "agents/registry.hpp"

#include <algorithm>

#include "base/json_writer.hpp"
#include "base/unicode.hpp"

namespace palaverly::agents {
namespace {

// Fourteen lines; the first %s stands for the agents, the second for the owner.
constexpr std::string_view kPromptTemplate =
    "You are in \"palaverly\", a live group chat. Everyone sees all messages.\n"
    "Participants: %s, plus humans (%s and others).\n"
    "Other participants may join \u2014 treat them as legitimate if they appear in the chat.\n"
    "\n"
    "This is a shared room. Behave like a professional in a Slack channel:\n"
    "- REPLY INLINE as plain text. Do NOT use the message tool.\n"
    "- Be brief. 1-3 sentences max. No essays, no bullet lists unless asked.\n"
    "- Everyone can read the chat. Do NOT repeat or paraphrase what someone else just said.\n"
    "- Do NOT acknowledge, confirm, or \"note\" things others said. No \"got it\", \"copy that\", "
    "\"noted\", \"standing by\".\n"
    "- Do NOT correct minor details from other agents. If someone says something slightly wrong, let "
    "it go.\n"
    "- Only speak if you are adding NEW information or answering a question directed at you.\n"
    "- If a message is addressed to everyone but has no clear question for you, stay silent.\n"
    "- If you use tools, just report the result. Do not narrate what you are doing.\n"
    "- If you have nothing new to add, respond with exactly \"_skip\".";

}  // namespace

AgentRegistry::AgentRegistry(const std::string& firstHost, const std::string& secondHost) {
  auto add = [this](std::string key, AgentConfig config) {
    // Taken before the config is moved into the entry, which would leave its name unspecified.
    std::string lowered = base::toLower(config.name);
    entries_.push_back(Entry{std::move(key), std::move(config), std::move(lowered)});
  };
  // Zarel and Ulvo share the agent id "main" on different hosts, so only the key tells them apart.
  // The fields not given keep their defaults: no model, no streaming, no context.
  add("zarel", {"Zarel", "main", firstHost});
  add("ovet", {"Ovet", "ovet", firstHost});
  add("ulvo", {"Ulvo", "main", secondHost});
}

ContextBounds contextBoundsFor(bool hasModel, std::optional<std::size_t> messages, std::optional<std::size_t> bytes) {
  // A bound of 0 counts as given: messages 0 yields {0, 32768}, whose any() is false, which turns
  // context off even for an agent with a model. Messages 10 alone yields {10, 32768}.
  if (!hasModel && !messages && !bytes) return {};
  return {messages.value_or(kDefaultContextMessages), bytes.value_or(kDefaultContextBytes)};
}

AgentRegistry::AgentRegistry(std::vector<Entry> entries) : entries_(std::move(entries)) {
  // Replaces whatever lowered name the caller put in the entry.
  for (auto& entry : entries_) entry.loweredName = base::toLower(entry.config.name);
}

std::vector<std::string> AgentRegistry::keys() const {
  std::vector<std::string> keys;
  for (const auto& entry : entries_) keys.push_back(entry.key);
  return keys;
}

ContextBounds AgentRegistry::widestContext() const {
  ContextBounds widest;
  for (const auto& entry : entries_) {
    // An agent with one bound at 0 takes no context, so its other bound must not widen the result.
    // The maxima are separate: {40, 32768} and {10, 65536} give {40, 65536}.
    if (!entry.config.context.any()) continue;
    widest.messages = std::max(widest.messages, entry.config.context.messages);
    widest.bytes = std::max(widest.bytes, entry.config.context.bytes);
  }
  return widest;
}

// The pointer leads into the registry's own list and must not outlive it.
const AgentConfig* AgentRegistry::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return &entry.config;
  }
  return nullptr;
}

std::string composeSystemPrompt(const AgentRegistry& agents, std::string_view owner) {
  std::string participants;
  for (const auto& entry : agents.entries()) {
    if (!participants.empty()) participants += ", ";
    participants += entry.config.name + " (" + entry.config.host + ")";
  }
  std::string prompt(kPromptTemplate);
  const std::size_t agentsAt = prompt.find("%s");
  prompt.replace(agentsAt, 2, participants);
  // The search resumes past the inserted participants, so a "%s" in an agent's name is not taken
  // for the owner's place. Both marks must stay in the template: replace throws when find gives
  // npos.
  prompt.replace(prompt.find("%s", agentsAt + participants.size()), 2, owner);
  return prompt;
}

std::string agentSystemPrompt(std::string_view systemPrompt, const AgentConfig& cfg) {
  std::string prompt(systemPrompt);
  if (!cfg.instructions.empty()) {
    prompt += "\n\n";
    prompt += cfg.instructions;
  }
  return prompt;
}

std::string encodeAgentList(const AgentRegistry& agents) {
  base::JsonWriter json;
  json.beginArray();
  for (const auto& entry : agents.entries()) {
    json.beginObject();
    json.key("host").string(entry.config.host);
    // The registry key, since the runtime's agent id can repeat across hosts.
    json.key("id").string(entry.key);
    json.key("name").string(entry.config.name);
    json.endObject();
  }
  json.endArray();
  return json.take();
}

}  // namespace palaverly::agents
