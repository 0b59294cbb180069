#include "chat/hub.hpp"

#include "base/process_log.hpp"

namespace palaverly::chat {

// Lines of the chat log that a newcomer is sent, and the longest line that can be one.
constexpr std::size_t kHistoryLines = 100;
constexpr std::size_t kLongestLogLine = 65535;

Hub::Hub(ChatLogFile log, std::string logPath) : logFile(std::move(log)), logPath_(std::move(logPath)) {}

void Hub::broadcast(const Message& message) {
  std::string frame;
  net::appendTextFrame(frame, encodeMessage(message));
  {
    std::lock_guard lock(pendingMu_);
    pending_ += frame;
    // Someone is handing out batches already and takes this message with the next one.
    if (flushing_) return;
    flushing_ = true;
  }
  flushPending();
}

// Hands out what is pending as one block of frames, shared by every session, until nothing
// is. While a batch goes out, the messages broadcast meanwhile gather into the next one, so
// that under load a session is sent many frames at a time, and each page's write carries them
// all. One caller at a time does this, which keeps one order for every session.
void Hub::flushPending() {
  for (;;) {
    std::string batch;
    {
      std::lock_guard lock(pendingMu_);
      if (pending_.empty()) {
        flushing_ = false;
        return;
      }
      batch.swap(pending_);
    }
    try {
      sendToAll(std::make_shared<const std::string>(std::move(batch)));
    } catch (...) {
      std::lock_guard lock(pendingMu_);
      flushing_ = false;
      throw;
    }
  }
}

void Hub::sendToAll(const net::SharedFrames& frames) {
  std::lock_guard lock(mu);
  for (auto it = clients.begin(); it != clients.end();) {
    // send only queues; a session too far behind is closed by it and dropped here.
    if (it->second.connection->send(frames)) {
      ++it;
    } else {
      it = clients.erase(it);
    }
  }
}

// The message still goes out to the room; the operator learns that the log is missing it.
void Hub::logMessage(const Message& message) {
  if (auto error = logFile.append(formatLogLine(message))) base::logLine("chat log not written: " + *error);
}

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
