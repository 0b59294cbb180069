#pragma once
// Who is in the room and which agents are at work where: the counts behind the "presence"
// frames. A person is online from their first page's join to their last page's leave, an agent
// at work in a room from the start of its first call there to the end of its last. Not
// thread-safe: the page registry guards it with the lock under which it also queues the frames,
// so that the frames reach the pages in the order of the changes.
//
// Each change is numbered. A joining page is sent the room as it stood after the last change
// its shard of pages has been written: the changes after that reach it live, so it hears of
// each change once. To tell that earlier state, this keeps, for the changes some shard has not
// been written yet, what they replaced.
#include <cstddef>
#include <cstdint>
#include <deque>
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

  // The number of the last change: of the last call above that gave a message.
  std::uint64_t lastChange() const { return changes_; }

  // What a joining page is told after its history: an "online" frame for every person, then a
  // "working" frame for every agent at work in a room `mayRead` lets the page read, as they
  // were after change `seen`.
  void appendJoinFrames(std::string& frames, std::uint64_t seen,
                        const std::function<bool(std::string_view room)>& mayRead) const;

  // Every shard of pages has been written the changes up to `seen`: what they replaced is
  // needed no more.
  void forgetUpTo(std::uint64_t seen);

 private:
  struct Work {
    std::size_t turns = 0;
    std::string frame;  // the "working" frame
  };
  using WorkKey = std::pair<std::string, std::string>;  // agent, room

  // What a change replaced: nothing (a person came, an agent began) or the frame that told of
  // the state it ended.
  struct Replaced {
    std::uint64_t change;
    std::string person;  // lowered; empty for an agent's change
    WorkKey work;
    std::optional<std::string> frame;
  };

  void noteChange(std::string person, WorkKey work, std::optional<std::string> replacedFrame);

  std::map<std::string, Person, std::less<>> people_;  // by lowered name
  std::map<WorkKey, Work> atWork_;
  std::uint64_t changes_ = 0;
  std::deque<Replaced> replaced_;  // in the order of the changes
};

}  // namespace palaverly::chat
