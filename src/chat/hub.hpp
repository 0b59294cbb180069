#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "chat/chat_log.hpp"
#include "chat/message.hpp"
#include "net/websocket_connection.hpp"

namespace palaverly::chat {

// The one shared object of the chat: the open sessions, the chat log, and broadcast.
class Hub {
 public:
  // Receives every message a page sends, after it was logged and broadcast.
  using AgentRoute = std::function<void(const Message&)>;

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

  void setAgentRoute(AgentRoute route) { agentRoute_ = std::move(route); }
  void routeToAgents(const Message& message) const;

  std::size_t sessionCount();

 private:
  struct Client {
    std::shared_ptr<net::WebSocketConnection> connection;
    std::string user;
  };

  std::mutex mu;  // guards clients; a whole broadcast holds it, so every session sees one order
  std::unordered_map<const net::WebSocketConnection*, Client> clients;
  ChatLogFile logFile;
  std::string logPath_;  // history replays open the log anew by name
  AgentRoute agentRoute_;
};

// Opens "chat.log" (or `logPath`) for appending and makes the hub; a log that cannot be
// opened ends the process with a fatal process-log line.
std::unique_ptr<Hub> NewHub(const std::string& logPath = "chat.log");

}  // namespace palaverly::chat
