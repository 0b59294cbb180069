#include "chat/hub.hpp"

#include "base/process_log.hpp"

namespace palaverly::chat {

// Lines of the chat log that a newcomer is sent, and the longest line that can be one.
constexpr std::size_t kHistoryLines = 100;
constexpr std::size_t kLongestLogLine = 65535;

Hub::Hub(ChatLogFile log, std::string logPath) : logFile(std::move(log)), logPath_(std::move(logPath)) {}

void Hub::broadcast(const Message& message) {
  // Framed once; every session sends the same bytes.
  auto encoded = net::makeTextFrame(encodeMessage(message));
  std::lock_guard lock(mu);
  for (auto it = clients.begin(); it != clients.end();) {
    // send only queues; a session too far behind is closed by it and dropped here.
    if (it->second.connection->send(encoded)) {
      ++it;
    } else {
      it = clients.erase(it);
    }
  }
}

void Hub::logMessage(const Message& message) { logFile.append(formatLogLine(message)); }

void Hub::join(std::shared_ptr<net::WebSocketConnection> connection, std::string user) {
  const auto* key = connection.get();
  std::lock_guard lock(mu);
  clients.insert_or_assign(key, Client{std::move(connection), std::move(user)});
}

void Hub::leave(const net::WebSocketConnection& connection) {
  std::lock_guard lock(mu);
  clients.erase(&connection);
}

void Hub::sendHistory(net::WebSocketConnection& connection) const {
  // The whole history is one block of frames, so that it leaves in one write.
  std::string frames;
  for (const auto& line : readHistoryLines(logPath_, kHistoryLines, kLongestLogLine)) {
    if (!line) continue;
    if (auto message = parseLogLine(*line)) net::appendTextFrame(frames, encodeMessage(*message));
  }
  std::vector<net::SharedFrames> first;
  if (!frames.empty()) first.push_back(std::make_shared<const std::string>(std::move(frames)));
  connection.startWriting(std::move(first));
}

void Hub::routeToAgents(const Message& message) const {
  if (dispatch_) dispatch_->routeToAgents(message);
}

void Hub::sendToAgent(Message message, std::string agentName, int depth, bool direct) const {
  if (dispatch_) dispatch_->sendToAgent(std::move(message), std::move(agentName), depth, direct);
}

std::size_t Hub::sessionCount() {
  std::lock_guard lock(mu);
  return clients.size();
}

std::unique_ptr<Hub> NewHub(const std::string& logPath) {
  std::string error;
  auto log = ChatLogFile::open(logPath, error);
  if (!log) base::logFatal(error);
  return std::make_unique<Hub>(std::move(*log), logPath);
}

}  // namespace palaverly::chat
