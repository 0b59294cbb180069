#pragma once
// Who is in the room: the pages of each shard and of each name, the people and agents at work
// (Presence), and who may read which room. The keep-alive round and the close of every page at
// a stop live here, with the pages.
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/frame_sink.hpp"
#include "chat/fan_out.hpp"
#include "chat/message.hpp"
#include "chat/presence.hpp"

namespace palaverly::chat {

class PageRegistry {
 public:
  // `agentKeys` tell a direct room's agent from its person.
  PageRegistry(FanOut& fanOut, std::vector<std::string> agentKeys);
  PageRegistry(const PageRegistry&) = delete;
  PageRegistry& operator=(const PageRegistry&) = delete;

  // A page's place in the room; the page leaves when this goes, on every way out of its session.
  class Membership {
   public:
    Membership(Membership&& other) noexcept;
    Membership& operator=(Membership&& other) noexcept;
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;
    ~Membership();

   private:
    friend class PageRegistry;
    Membership(PageRegistry& registry, const base::FrameSink* page, std::size_t shard, Presence::Person* person)
        : registry_(&registry), page_(page), shard_(shard), person_(person) {
      registry.members_.fetch_add(1, std::memory_order_relaxed);
    }
    void leave();

    PageRegistry* registry_;
    const base::FrameSink* page_;
    std::size_t shard_;
    Presence::Person* person_;  // null for a page closed at its join
  };

  // Puts the page in a shard (round the shards in turn) and sends it, ahead of everything else,
  // the last lines of the log written before the shard's last batch (those of others' direct
  // rooms left out), then the people in the room and the agents at work in the rooms it may
  // read; every later batch of the shard reaches it live. The room is told of the person's
  // first page.
  [[nodiscard]] Membership join(std::shared_ptr<base::FrameSink> page, std::string user);

  // Presence of agents at work: see Hub::agentTurnStarted.
  void agentTurnStarted(std::string_view agent, std::string_view room);
  void agentTurnEnded(std::string_view agent, std::string_view room);

  // Whether `asker` may read what is said in `room`: any room but a direct one of others.
  bool mayRead(std::string_view room, std::string_view asker) const;
  // Who gets a frame of the message's room: null (every page), or a direct room's people and the
  // sender.
  std::shared_ptr<const Audience> audienceOf(const Message& message) const;
  // The readers of the message's room but its sender's pages; null when that is nobody.
  std::shared_ptr<const Audience> othersOf(const Message& message) const;

  std::size_t pageCount();

  // The keep-alive round: every page is sent the one shared ping frame, and a page that has not
  // answered the previous one is closed as gone away and leaves the room.
  void pingPages();

  // For a stop of the server: every page is closed as going away after the frames queued for
  // it, and so is any page that joins later. Returns the pages, whose last owner the caller then
  // is once each has written its close frame, or given up, and its session has ended.
  std::vector<std::shared_ptr<base::FrameSink>> closeAllPages();
  bool closing() const { return closingAll_; }

  // For a stop of the server, after closeAllPages: runs `done` once, when no page's session is
  // left (each has answered its close, or its connection has ended), at once when none is, or
  // else on the thread of the page that leaves last.
  void whenEveryPageHasLeft(std::function<void()> done);

 private:
  // A membership has ended: the last one runs what waits for every page to have left.
  void memberLeft();
  // Queues the frame of a change of presence, under presenceMu_: a person's goes to every page,
  // an agent's to its room's readers.
  void broadcastPresence(const std::optional<Message>& change);
  void leave(const base::FrameSink* page, std::size_t shard, Presence::Person* person);
  void sendHistory(base::FrameSink& page, const ChatLogFile& log, std::uint64_t logEnd, std::string_view user,
                   std::string presenceFrames) const;

  FanOut& fanOut_;
  const std::vector<std::string> agentKeys_;
  std::atomic<std::size_t> nextShard_ = 0;  // where the next page joins, round the shards
  std::atomic<bool> closingAll_ = false;   // the server is stopping: a page that joins is closed at once
  const base::SharedFrames pingFrame_;
  // Taken before a shard's lock and before the fan-out's: a change of presence and the queueing
  // of its frame are one step, and so are a join's place in its shard and its list.
  std::mutex presenceMu_;
  Presence presence_;
  std::atomic<std::size_t> members_{0};  // memberships alive, pages closed at their join among them
  std::mutex everyPageLeftMu_;
  std::function<void()> everyPageLeft_;  // under everyPageLeftMu_
};

}  // namespace palaverly::chat
