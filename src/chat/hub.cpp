/*
 * Opens the chat log and builds an owning hub on it, or passes on the log's error.
 */
#include "chat/hub.hpp"

#include <utility>

namespace palaverly::chat {

AgentDispatch& noAgents() {
  struct NoAgents final : AgentDispatch {
    void handOff(const Message&, const Handoff&) override {}
  };
  // Hubs keep only a reference, so one static object serves them all.
  static NoAgents none;
  return none;
}

base::Result<std::unique_ptr<Hub>> openHub(const std::string& logPath, RoomSettings settings, AgentDispatch& agents) {
  auto log = ChatLogFile::open(logPath);
  if (!log) return std::move(log).error();
  return std::make_unique<Hub>(std::move(*log), std::move(settings), agents);
}

}  // namespace palaverly::chat
