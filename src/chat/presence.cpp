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

// Merges the entries as they are now with the state some changes ago, both sorted by key: an
// entry in `before` takes the place of the one now (a null frame: there was none).
template <typename Now, typename Before, typename Emit>
void mergeStates(const Now& now, const Before& before, Emit emit) {
  auto n = now.begin();
  auto b = before.begin();
  while (n != now.end() || b != before.end()) {
    if (b == before.end() || (n != now.end() && n->first < b->first)) {
      emit(n->first, &n->second.frame);
      ++n;
      continue;
    }
    if (n != now.end() && !(b->first < n->first)) ++n;
    if (b->second) emit(b->first, b->second);
    ++b;
  }
}

}  // namespace

void Presence::noteChange(std::string person, WorkKey work, std::optional<std::string> replacedFrame) {
  replaced_.push_back({++changes_, std::move(person), std::move(work), std::move(replacedFrame)});
}

Presence::Joined Presence::pageJoined(std::string_view name) {
  auto [entry, first] = people_.try_emplace(base::toLower(name));
  Person& person = entry->second;
  ++person.pages;
  if (!first) return {&person, std::nullopt};
  person.name = std::string(name);
  Message online = presenceMessage(name, "online", "group");
  // Kept framed: every later join is sent it, and joins come by the thousand.
  person.frame = textFrameOf(online);
  noteChange(entry->first, {}, std::nullopt);
  return {&person, std::move(online)};
}

std::optional<Message> Presence::pageLeft(Person* person) {
  if (--person->pages > 0) return std::nullopt;
  Message offline = presenceMessage(person->name, "offline", "group");
  const auto entry = people_.find(base::toLower(person->name));
  noteChange(entry->first, {}, std::move(entry->second.frame));
  people_.erase(entry);
  return offline;
}

std::optional<Message> Presence::turnStarted(std::string_view agent, std::string_view room) {
  auto [entry, first] = atWork_.try_emplace(WorkKey(agent, room));
  Work& work = entry->second;
  ++work.turns;
  if (!first) return std::nullopt;
  Message working = presenceMessage(agent, "working", room);
  work.frame = textFrameOf(working);
  noteChange({}, entry->first, std::nullopt);
  return working;
}

std::optional<Message> Presence::turnEnded(std::string_view agent, std::string_view room) {
  const auto entry = atWork_.find(WorkKey(agent, room));
  // An end without its start is the caller's fault; telling the room "idle" twice would be worse.
  if (entry == atWork_.end()) return std::nullopt;
  if (--entry->second.turns > 0) return std::nullopt;
  noteChange({}, entry->first, std::move(entry->second.frame));
  atWork_.erase(entry);
  return presenceMessage(agent, "idle", room);
}

void Presence::appendJoinFrames(std::string& frames, std::uint64_t seen,
                                const std::function<bool(std::string_view room)>& mayRead) const {
  // The state before the changes the page's shard has not been written: going back from the
  // newest, each entry ends as it was before the oldest of them.
  std::map<std::string, const std::string*> peopleBefore;
  std::map<WorkKey, const std::string*> workBefore;
  for (auto change = replaced_.rbegin(); change != replaced_.rend() && change->change > seen; ++change) {
    const std::string* frame = change->frame ? &*change->frame : nullptr;
    if (!change->person.empty()) {
      peopleBefore[change->person] = frame;
    } else {
      workBefore[change->work] = frame;
    }
  }
  mergeStates(people_, peopleBefore, [&](const std::string&, const std::string* frame) { frames += *frame; });
  mergeStates(atWork_, workBefore, [&](const WorkKey& key, const std::string* frame) {
    if (mayRead(key.second)) frames += *frame;
  });
}

void Presence::forgetUpTo(std::uint64_t seen) {
  while (!replaced_.empty() && replaced_.front().change <= seen) replaced_.pop_front();
}

}  // namespace palaverly::chat
