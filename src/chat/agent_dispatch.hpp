#pragma once
#include <string>

#include "chat/message.hpp"

namespace palaverly::chat {

// Where the chat hands messages to the agents. The agents live in their own subsystem, which
// builds on the chat; the hub only holds this interface.
class AgentDispatch {
 public:
  virtual ~AgentDispatch() = default;
  // A message a page sent, after it was logged and broadcast; never waits for an agent.
  virtual void routeToAgents(const Message& message) = 0;
  // Starts one turn of the named agent (or announces that there is no such agent) and
  // returns at once.
  virtual void sendToAgent(Message message, std::string agentName, int depth, bool direct) = 0;
};

}  // namespace palaverly::chat
