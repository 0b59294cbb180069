#pragma once
// Who is in the room and which agents are at work where: the counts behind the "presence"
// frames. A person is online from their first page's join to their last page's leave, an agent
// at work in a room from the start of its first call there to the end of its last. Not
// thread-safe: the hub guards it with the lock under which it also queues the frames, so that
// the frames reach the pages in the order of the changes.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "chat/message.hpp"

namespace palaverly::chat {

class Presence {
 public:
  // One person online; its address stays the same while they are, so that a page holds it
  // instead of a copy of its name.
  struct Person {
    std::string name;   // as their first page gave it
    std::size_t pages = 0;
    std::string frame;  // their "online" frame, as a joining page is sent it
  };

  struct Joined {
    Person* person;
    std::optional<Message> online;  // set for the person's first page
  };

  // A page of `name` (compared lowered) joined.
  Joined pageJoined(std::string_view name);
  // A page that joined as `person` left: the "offline" message, under the name their "online"
  // one carried, when it was their last. `person` is no longer valid then.
  std::optional<Message> pageLeft(Person* person);

  // A turn of `agent` (its display name) began asking the agent in `room`, or ended: the
  // "working" message for the first turn running there, the "idle" one when the last ends.
  std::optional<Message> turnStarted(std::string_view agent, std::string_view room);
  std::optional<Message> turnEnded(std::string_view agent, std::string_view room);

  // What a joining page is told after its history: an "online" frame for every person, then a
  // "working" frame for every agent at work in a room `mayRead` lets the page read.
  void appendJoinFrames(std::string& frames, const std::function<bool(std::string_view room)>& mayRead) const;

 private:
  struct Work {
    std::size_t turns = 0;
    std::string frame;  // the "working" frame
  };

  std::map<std::string, Person, std::less<>> people_;  // by lowered name
  std::map<std::pair<std::string, std::string>, Work> atWork_;  // by agent and room
};

}  // namespace palaverly::chat
