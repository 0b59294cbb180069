#include "agents/recent_messages.hpp"

#include <algorithm>

#include "chat/log_pages.hpp"
#include "chat/rooms.hpp"

namespace palaverly::agents {
namespace {

constexpr std::string_view kGroup = "group";
constexpr std::string_view kImagePlaceholder = "[image]";
// Lines a fill reads at a time, going back from the log's end.
constexpr std::size_t kFillPageLines = 512;

// The log gives a group message no room; pages and scripts give it "group".
std::string_view roomName(std::string_view room) { return room.empty() ? kGroup : room; }

}  // namespace

std::string contextContent(std::string_view room, std::string_view from, std::string_view text, bool hadImage) {
  std::string content = chat::isDirectRoom(room) ? "[palaverly from " : "[group message from ";
  content += from;
  content += "]\n";
  content += text;
  if (hadImage) {
    if (!text.empty()) content += '\n';
    content += kImagePlaceholder;
  }
  return content;
}

bool isConversation(const chat::Message& message, const AgentRegistry& agents) {
  if (message.user == "system") return false;
  if (!message.text.starts_with("[error: ")) return true;
  for (const auto& entry : agents.entries()) {
    if (entry.config.name == message.user) return false;
  }
  return true;
}

RecentMessages::RecentMessages(const AgentRegistry& agents, ContextBounds widest, std::size_t rooms)
    : agents_(agents), widest_(widest), rooms_(std::max<std::size_t>(1, rooms)) {}

RecentMessages::Sequence RecentMessages::record(const chat::Message& message) {
  // Every posted message passes here: with no agent taking context it costs no lock, and no
  // context is ever asked for before it.
  if (!widest_.any()) return 0;
  std::lock_guard lock(mu_);
  const Sequence sequence = next_++;
  if (isConversation(message, agents_)) add(message, sequence);
  return sequence;
}

void RecentMessages::add(const chat::Message& message, Sequence sequence) {
  const std::string_view roomKey = roomName(message.room);
  auto found = byRoom_.find(std::string(roomKey));
  if (found == byRoom_.end()) {
    if (byRoom_.size() >= rooms_) {
      auto oldest = byRoom_.find(uses_.back());
      bytes_ -= oldest->second.bytes;
      byRoom_.erase(oldest);
      uses_.pop_back();
    }
    uses_.emplace_front(roomKey);
    found = byRoom_.emplace(uses_.front(), Room{}).first;
    found->second.use = uses_.begin();
  } else {
    uses_.splice(uses_.begin(), uses_, found->second.use);
  }
  Room& room = found->second;
  const bool oversized =
      contextContent(roomKey, message.user, {}, !message.imageUrl.empty()).size() + message.text.size() > widest_.bytes;
  Entry entry{sequence, message.user, oversized ? std::string() : message.text, !message.imageUrl.empty(), oversized};
  room.bytes += entry.user.size() + entry.text.size();
  bytes_ += entry.user.size() + entry.text.size();
  room.entries.push_back(std::move(entry));
  trim(room);
}

void RecentMessages::trim(Room& room) {
  // Twice the widest bytes: a turn's own message and those after it are held beside its context.
  while (room.entries.size() > widest_.messages + kSlackMessages || room.bytes > 2 * widest_.bytes) {
    const Entry& oldest = room.entries.front();
    const std::size_t size = oldest.user.size() + oldest.text.size();
    room.bytes -= size;
    bytes_ -= size;
    room.entries.pop_front();
  }
}

std::size_t RecentMessages::fillFromLog(const chat::ChatLogFile& log, std::uint64_t end, std::uint64_t scanBytes) {
  if (!widest_.any()) return 0;
  // Read back page by page, then recorded oldest first, as they were posted.
  std::vector<std::vector<chat::Message>> pages;
  std::uint64_t before = end;
  while (before > 0 && end - before < scanBytes) {
    chat::LoggedMessages read = chat::messagesBefore(log, before, kFillPageLines);
    if (read.first >= before) break;
    before = read.first;
    pages.push_back(std::move(read.messages));
  }
  std::size_t kept = 0;
  std::lock_guard lock(mu_);
  for (auto page = pages.rbegin(); page != pages.rend(); ++page) {
    for (const chat::Message& message : *page) {
      if (!isConversation(message, agents_)) continue;
      add(message, next_++);
      ++kept;
    }
  }
  return kept;
}

std::vector<ContextMessage> RecentMessages::contextFor(std::string_view room, Sequence before,
                                                       std::string_view agentName, ContextBounds bounds) const {
  std::vector<ContextMessage> context;
  if (!bounds.any()) return context;
  const std::string_view roomKey = roomName(room);
  std::lock_guard lock(mu_);
  auto found = byRoom_.find(std::string(roomKey));
  if (found == byRoom_.end()) return context;
  const auto& entries = found->second.entries;
  // The newest first, from just before the turn's own message, until a bound is reached.
  auto newest = std::lower_bound(entries.begin(), entries.end(), before,
                                 [](const Entry& entry, Sequence sequence) { return entry.sequence < sequence; });
  std::size_t bytes = 0;
  for (auto entry = std::make_reverse_iterator(newest); entry != entries.rend(); ++entry) {
    if (context.size() == bounds.messages || entry->oversized) break;
    // An agent's reply is its own words; everyone else's say who spoke, as a prompt does.
    const bool own = entry->user == agentName;
    std::string content = own ? entry->text : contextContent(roomKey, entry->user, entry->text, entry->hadImage);
    if (bytes + content.size() > bounds.bytes) break;
    bytes += content.size();
    context.push_back({own ? "assistant" : "user", std::move(content)});
  }
  std::reverse(context.begin(), context.end());
  return context;
}

std::size_t RecentMessages::bytesHeld() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace palaverly::agents
