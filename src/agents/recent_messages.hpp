#pragma once
// The recent conversation of each room, kept for the agents whose requests carry it: a model
// server of the plain kind keeps no conversation of its own, so each turn brings the room's last
// messages along. Held in memory within bounds, so a turn's context never reads the log.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/gateway_pool.hpp"
#include "agents/registry.hpp"
#include "chat/chat_log.hpp"
#include "chat/message.hpp"

namespace palaverly::agents {

// "[group message from NAME]\nTEXT" in a shared room, "[palaverly from NAME]\nTEXT" in a direct
// one: the sender as the turn's own prompt names it. An image is "[image]" after the text.
std::string contextContent(std::string_view room, std::string_view from, std::string_view text, bool hadImage);

// Whether a posted message belongs in an agent's context: not a notice of "system", not an
// agent's error reply.
bool isConversation(const chat::Message& message, const AgentRegistry& agents);

class RecentMessages {
 public:
  // Where a message stands in the order messages were recorded; a turn's context is what came
  // before its own message.
  using Sequence = std::uint64_t;

  // Keeps enough of each room for `widest`, the most any agent takes, in at most `rooms` rooms
  // (the ones spoken in least recently go first). With no bounds nothing is kept.
  RecentMessages(const AgentRegistry& agents, ContextBounds widest, std::size_t rooms = kRooms);

  bool keepsAny() const { return widest_.any(); }

  // Notes a posted message; gives its place, to ask for the context before it.
  Sequence record(const chat::Message& message);

  // Reads the messages of the last `scanBytes` bytes of the log before `end`, oldest first, as if
  // they had been recorded: at start, so that a restart keeps the conversation. Gives how many
  // were kept.
  std::size_t fillFromLog(const chat::ChatLogFile& log, std::uint64_t end, std::uint64_t scanBytes = kFillBytes);

  // The messages of `room` recorded before `before`, oldest first: the newest that fit `bounds`
  // (a message is never cut: one that does not fit ends the context), `agentName`'s own as
  // "assistant".
  std::vector<ContextMessage> contextFor(std::string_view room, Sequence before, std::string_view agentName,
                                         ContextBounds bounds) const;

  // The bytes of text held, for the figures.
  std::size_t bytesHeld() const;

  static constexpr std::size_t kRooms = 1024;
  // Enough of the log's end, at defaults, for the group and a few busy rooms.
  static constexpr std::uint64_t kFillBytes = 8 * 1024 * 1024;
  // What a room keeps beyond the widest bounds: messages posted after a turn's own while it
  // waited for its call are not its context, and should not push out what is.
  static constexpr std::size_t kSlackMessages = 16;

 private:
  struct Entry {
    Sequence sequence;
    std::string user;
    std::string text;
    bool hadImage;
    bool oversized;  // longer than any context takes: kept without its text, to end a context
  };
  struct Room {
    std::deque<Entry> entries;
    std::size_t bytes = 0;
    std::list<std::string>::iterator use;  // in uses_, the most recent at the front
  };

  void add(const chat::Message& message, Sequence sequence);
  void trim(Room& room);

  const AgentRegistry& agents_;
  const ContextBounds widest_;
  const std::size_t rooms_;
  mutable std::mutex mu_;
  Sequence next_ = 1;
  std::unordered_map<std::string, Room> byRoom_;
  std::list<std::string> uses_;
  std::size_t bytes_ = 0;
};

}  // namespace palaverly::agents
