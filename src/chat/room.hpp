#pragma once
// The room without its agents: the chat log, the pages and who is in the room, composed once.
// It is what the agents' side posts through; the Hub adds the hand-off to the agents for the
// messages that come from pages and scripts.
//
// Why two objects: the hub hands messages to the dispatcher, and the dispatcher posts its turns'
// indicators and replies into the room. The room is built first and knows no agents; the
// dispatcher is built on it and routes its own replies on to the agents after publishing them;
// the Hub is built last on both. So every object is whole when built, nothing is set later, and
// no object holds one that may not exist yet. This rather than an interface object handed to
// both and bound later: the dispatcher is what decides where a reply goes next (its relay
// Handoff was only ever handed back to it), so the round trip through the hub carried nothing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/frame_sink.hpp"
#include "base/pages_memory.hpp"
#include "base/result.hpp"
#include "chat/chat_log.hpp"
#include "chat/fan_out.hpp"
#include "chat/log_appender.hpp"
#include "chat/message.hpp"
#include "chat/page_registry.hpp"

namespace palaverly::chat {

struct RoomSettings {
  std::vector<std::string> agentKeys = {};  // tell a direct room's agent from its person
  FanOut::Runner batchRunner = {};          // see FanOut::Settings
  std::size_t shards = 1;
  FanOut::Runner delayedRunner = {};
};

class Room {
 public:
  using Membership = PageRegistry::Membership;

  // `memory` counts every block of frames the room makes; it must outlive the room.
  Room(ChatLogFile log, base::PagesMemory& memory, RoomSettings settings);
  // Without an account: blocks are counted nowhere. For a room alone, as in a test, whose pages
  // may outlive it.
  explicit Room(ChatLogFile log, RoomSettings settings = {});
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Appended to the chat log and sent to every page in the order of the log's lines (a direct
  // room's message to its people's pages and its sender's only).
  void publish(const Message& message);
  // Sent as publish() sends, without logging: working indicators, notices, pad announcements.
  void broadcast(const Message& message);
  // Sent, unlogged, to the pages that may read its room but not to those of its sender
  // (message.user, as pages' names are compared): such as that they are typing.
  void broadcastToOthers(const Message& message);

  [[nodiscard]] Membership join(std::shared_ptr<base::FrameSink> page, std::string user) {
    return registry_.join(std::move(page), std::move(user));
  }
  void agentTurnStarted(std::string_view agent, std::string_view room) { registry_.agentTurnStarted(agent, room); }
  void agentTurnEnded(std::string_view agent, std::string_view room) { registry_.agentTurnEnded(agent, room); }
  bool mayRead(std::string_view room, std::string_view asker) const { return registry_.mayRead(room, asker); }

  base::Result<void> reopenLog() { return fanOut_.reopenLog(); }
  std::shared_ptr<const ChatLogFile> log() const { return appender_.file(); }
  std::size_t unsentBytes() const { return fanOut_.unsentBytes(); }
  std::size_t pageCount() { return registry_.pageCount(); }
  base::Result<void> health() const;

  void pingPages() { registry_.pingPages(); }
  std::vector<std::shared_ptr<base::FrameSink>> closeAllPages() { return registry_.closeAllPages(); }
  void whenEveryPageHasLeft(std::function<void()> done) { registry_.whenEveryPageHasLeft(std::move(done)); }
  void stopLogging() { appender_.stop(); }

 private:
  LogAppender appender_;
  FanOut fanOut_;
  PageRegistry registry_;
};

// How long the frames of presence and typing may wait for others to go out with.
inline constexpr std::chrono::milliseconds kPresenceGathering{50};

// Opens "chat.log" (or `logPath`) for appending and makes a room without an account.
base::Result<std::unique_ptr<Room>> openRoom(const std::string& logPath = "chat.log", RoomSettings settings = {});

}  // namespace palaverly::chat
