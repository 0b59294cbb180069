#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "chat/agent_dispatch.hpp"
#include "chat/chat_log.hpp"
#include "chat/message.hpp"
#include "chat/pad.hpp"
#include "net/websocket_connection.hpp"

namespace palaverly::chat {

// The one shared object of the chat: the open sessions, the chat log, and broadcast.
class Hub {
 public:
  explicit Hub(ChatLogFile log, std::string logPath);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Sends the message to every open session, in one order common to all of them.
  void broadcast(const Message& message);
  // Appends the message's line to the chat log.
  void logMessage(const Message& message);

  void join(std::shared_ptr<net::WebSocketConnection> connection, std::string user);
  void leave(const net::WebSocketConnection& connection);
  // Queues the messages of the last lines of the chat log ahead of everything else for this
  // connection, and lets its writer start.
  void sendHistory(net::WebSocketConnection& connection) const;

  // The agents' side; without one, a message's handling ends with its broadcast.
  void setAgentDispatch(AgentDispatch* dispatch) { dispatch_ = dispatch; }
  void routeToAgents(const Message& message) const;
  void sendToAgent(Message message, std::string agentName, int depth, bool direct) const;

  std::size_t sessionCount();

  Pad& padEntries() { return pad; }

 private:
  struct Client {
    std::shared_ptr<net::WebSocketConnection> connection;
    std::string user;
  };

  void flushPending();
  void sendToAll(const net::SharedFrames& frames);

  std::mutex mu;  // guards clients; a whole batch holds it, so every session sees one order
  std::unordered_map<const net::WebSocketConnection*, Client> clients;
  std::mutex pendingMu_;  // guards the two below
  std::string pending_;   // frames broadcast and not yet handed to the sessions
  bool flushing_ = false; // a caller of broadcast is handing out batches
  ChatLogFile logFile;
  Pad pad;
  std::string logPath_;  // history replays open the log anew by name
  AgentDispatch* dispatch_ = nullptr;
};

// Opens "chat.log" (or `logPath`) for appending and makes the hub; a log that cannot be
// opened ends the process with a fatal process-log line.
std::unique_ptr<Hub> NewHub(const std::string& logPath = "chat.log");

}  // namespace palaverly::chat
