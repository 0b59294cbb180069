#include "chat/presence.hpp"

#include "base/timestamp.hpp"
#include "base/unicode.hpp"
#include "base/websocket_frame.hpp"

namespace palaverly::chat {
namespace {

Message presenceMessage(std::string_view user, std::string text, std::string_view room) {
  Message message;
  message.timestamp = base::timestampNow();
  message.user = std::string(user);
  message.text = std::move(text);
  // The group's frames name no room.
  if (room != "group") message.room = std::string(room);
  message.kind = "presence";
  return message;
}

std::string textFrameOf(const Message& message) {
  std::string frame;
  base::appendTextFrame(frame, encodeMessage(message));
  return frame;
}

}  // namespace

Presence::Joined Presence::pageJoined(std::string_view name) {
  auto [entry, first] = people_.try_emplace(base::toLower(name));
  Person& person = entry->second;
  ++person.pages;
  if (!first) return {&person, std::nullopt};
  person.name = std::string(name);
  Message online = presenceMessage(name, "online", "group");
  // Kept framed: every later join is sent it, and joins come by the thousand.
  person.frame = textFrameOf(online);
  return {&person, std::move(online)};
}

std::optional<Message> Presence::pageLeft(Person* person) {
  if (--person->pages > 0) return std::nullopt;
  Message offline = presenceMessage(person->name, "offline", "group");
  people_.erase(base::toLower(person->name));
  return offline;
}

std::optional<Message> Presence::turnStarted(std::string_view agent, std::string_view room) {
  auto [entry, first] = atWork_.try_emplace(std::pair(std::string(agent), std::string(room)));
  Work& work = entry->second;
  ++work.turns;
  if (!first) return std::nullopt;
  Message working = presenceMessage(agent, "working", room);
  work.frame = textFrameOf(working);
  return working;
}

std::optional<Message> Presence::turnEnded(std::string_view agent, std::string_view room) {
  const auto entry = atWork_.find(std::pair(std::string(agent), std::string(room)));
  // An end without its start is the caller's fault; telling the room "idle" twice would be worse.
  if (entry == atWork_.end()) return std::nullopt;
  if (--entry->second.turns > 0) return std::nullopt;
  atWork_.erase(entry);
  return presenceMessage(agent, "idle", room);
}

void Presence::appendJoinFrames(std::string& frames,
                                const std::function<bool(std::string_view room)>& mayRead) const {
  for (const auto& [key, person] : people_) frames += person.frame;
  for (const auto& [key, work] : atWork_) {
    if (mayRead(key.second)) frames += work.frame;
  }
}

}  // namespace palaverly::chat
