#pragma once
// Where the chat hands messages to the agents. The agents live in their own subsystem, which
// builds on the chat; the hub only holds this interface.
#include <memory>
#include <string>
#include <utility>

#include "chat/message.hpp"

namespace palaverly::chat {

// Which agents a posted message is handed to. The roads of a message into the room differ only
// here: everything else (the log, the pages) is the same for all of them.
struct Handoff {
  enum class Rule {
    // A page's message: the agent its "to" names, else the agent of its direct-message room,
    // else, in a group room, every agent its text names (all of them, when it names none).
    byRoom,
    // A script's message through the send API: only the agent its "to" names, as a direct turn.
    addressedOnly,
    // An agent's reply in a group conversation: the other agents it names (all others, when it
    // names none), one depth lower. The turn that replied is not routed again by room.
    relay,
    // An agent's reply that goes no further: an error, a direct turn's answer, the last depth.
    none,
  };

  Rule rule = Rule::none;
  std::string speaker;  // relay: the name the replying agent's turn was started with
  int depth = 0;        // relay: the relay depth of the turn that replied
  // relay: the conversation the replying turn belongs to, the dispatcher's own record, which
  // the chat only hands back to it.
  std::shared_ptr<void> chain;

  static Handoff fromPage() { return {Rule::byRoom, {}, 0, nullptr}; }
  static Handoff fromScript() { return {Rule::addressedOnly, {}, 0, nullptr}; }
  static Handoff relayFrom(std::string speaker, int depth, std::shared_ptr<void> chain) {
    return {Rule::relay, std::move(speaker), depth, std::move(chain)};
  }
  static Handoff nowhere() { return {}; }
};

class AgentDispatch {
 public:
  virtual ~AgentDispatch() = default;
  // Starts the turns that `handoff` calls for, after the message was logged and sent to the
  // pages; never waits for an agent.
  virtual void handOff(const Message& message, const Handoff& handoff) = 0;
};

// The agents of a room that has none: every message's road ends with the pages.
AgentDispatch& noAgents();

}  // namespace palaverly::chat
