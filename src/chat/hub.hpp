#pragma once
// The one road of a message into the room: the Room (the log, the pages, who is here) and then
// the agents. What pages and scripts say comes in here; the agents' side posts through the Room
// it was built on (room.hpp says why), so every message takes the same steps either way.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/frame_sink.hpp"
#include "base/result.hpp"
#include "chat/agent_dispatch.hpp"
#include "chat/message.hpp"
#include "chat/room.hpp"

namespace palaverly::chat {

class Hub {
 public:
  using Membership = Room::Membership;

  // Both must outlive the hub.
  Hub(Room& room, AgentDispatch& agents) : room_(room), agents_(agents) {}
  // A hub that owns its room, on the log given, without an account: a room alone, as in a test.
  explicit Hub(ChatLogFile log, RoomSettings settings = {}, AgentDispatch& agents = noAgents())
      : ownRoom_(std::make_unique<Room>(std::move(log), std::move(settings))), room_(*ownRoom_), agents_(agents) {}
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The road of every message that people write: appended to the chat log, sent to the pages in
  // the order of the log's lines, then handed to the agents as `handoff` says.
  void post(const Message& message, const Handoff& handoff) {
    room_.publish(message);
    agents_.handOff(message, handoff);
  }

  // Sends the message to the pages without logging it: working indicators, notices, pad
  // announcements. A direct room's frame goes only to the pages of its people and its sender.
  void broadcast(const Message& message) { room_.broadcast(message); }
  // To the readers of its room but the sender's own pages, unlogged: such as that they type.
  void broadcastToOthers(const Message& message) { room_.broadcastToOthers(message); }

  // A turn of `agent` (its display name) began asking the agent in `room`, and ended (a stopped
  // one included): the first turn at work there and the end of the last are told, as "presence"
  // frames "working" and "idle", to the pages that may read the room.
  void agentTurnStarted(std::string_view agent, std::string_view room) { room_.agentTurnStarted(agent, room); }
  void agentTurnEnded(std::string_view agent, std::string_view room) { room_.agentTurnEnded(agent, room); }
  // Whether `asker` may read what is said in `room`: any room but a direct one of others.
  bool mayRead(std::string_view room, std::string_view asker) const { return room_.mayRead(room, asker); }

  // Puts the page in the room and sends it, ahead of everything else, the messages of the last
  // lines of the chat log that were posted before it joined (those of others' direct rooms left
  // out); every later message reaches it live. So a page gets each message once, as history or
  // live. After the history come the people in the room and the agents at work in the rooms it
  // may read; the room is told of the person's first page.
  [[nodiscard]] Membership join(std::shared_ptr<base::FrameSink> page, std::string user) {
    return room_.join(std::move(page), std::move(user));
  }

  // Opens the log anew by its name (creating it if it is gone) for the appends that follow, as a
  // log rotation needs once it has renamed the file; joins then read history from the new file
  // once this returns. It happens between two whole lines, so every line is in one file or the
  // other. On failure the appends stay with the file in hand. Either way the process log gets
  // one line.
  base::Result<void> reopenLog() { return room_.reopenLog(); }

  // The file the appends go to now, for reading the log beyond a join's history: its end() is
  // where the log ends after the last append. After a reopen it is the new file; the one handed
  // out stays open as long as its holder keeps it.
  std::shared_ptr<const ChatLogFile> log() const { return room_.log(); }

  // The bytes of frames the pages hold unsent now, each block once.
  std::size_t unsentBytes() const { return room_.unsentBytes(); }
  std::size_t pageCount() { return room_.pageCount(); }
  std::size_t sessionCount() { return pageCount(); }  // the metrics route's name for it

  // Whether the room works as it should: fails with the reason while the server is stopping, or
  // while the chat log's last append failed (until one goes in again).
  base::Result<void> health() const { return room_.health(); }

  // The keep-alive round: every page is sent the one shared ping frame, and a page that has not
  // answered the previous one is closed as gone away and leaves the room.
  void pingPages() { room_.pingPages(); }

  // For a stop of the server: every page is closed as going away after the frames queued for it,
  // and so is any page that joins later. Returns the pages, whose last owner the caller then is
  // once each has written its close frame, or given up, and its session has ended.
  std::vector<std::shared_ptr<base::FrameSink>> closeAllPages() { return room_.closeAllPages(); }
  // For a stop of the server, after closeAllPages: runs `done` once no page's session is left.
  void whenEveryPageHasLeft(std::function<void()> done) { room_.whenEveryPageHasLeft(std::move(done)); }

  // Waits for an append to the chat log in progress and lets no other start, so that the process
  // may end at once with only whole lines in the log. Messages still reach the pages.
  void stopLogging() { room_.stopLogging(); }

 private:
  std::unique_ptr<Room> ownRoom_;  // only for a hub made by openHub
  Room& room_;
  AgentDispatch& agents_;
};

// Opens "chat.log" (or `logPath`) for appending and makes a hub that owns its room, without an
// account; without `agents`, a message's road ends with the pages.
base::Result<std::unique_ptr<Hub>> openHub(const std::string& logPath = "chat.log", RoomSettings settings = {},
                                           AgentDispatch& agents = noAgents());

}  // namespace palaverly::chat
