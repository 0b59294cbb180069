#pragma once
// The one shared object of the chat: the pages in the room, the chat log, and the one road of a
// message into the room.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <string>
#include <vector>

#include "base/frame_sink.hpp"
#include "base/pages_memory.hpp"
#include "base/result.hpp"
#include "chat/agent_dispatch.hpp"
#include "chat/chat_log.hpp"
#include "chat/message.hpp"
#include "chat/presence.hpp"

namespace palaverly::chat {

class Hub {
 public:
  explicit Hub(ChatLogFile log);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The road of every message that people write, and agents answer: appended to the chat log,
  // sent to every page in the order of the log's lines, then handed to the agents as `handoff`
  // says.
  void post(const Message& message, const Handoff& handoff);

  // Sends the message to every page without logging it: working indicators, notices, pad
  // announcements.
  void broadcast(const Message& message);

  // Both go to every page, but for a direct room's frame: that goes only to the pages of the
  // room's people and of its sender. The agents' keys tell the room's agent from its person;
  // set them before any page joins.

  // Sends the message, unlogged, to the pages that may read its room but not to those of its
  // sender (message.user, as pages' names are compared): what a person's own pages need not
  // be told, such as that they are typing.
  void broadcastToOthers(const Message& message);

  // A turn of `agent` (its display name) began asking the agent in `room`, and ended (a stopped
  // one included): the first turn at work there and the end of the last are told, as
  // "presence" frames "working" and "idle", to the pages that may read the room.
  void agentTurnStarted(std::string_view agent, std::string_view room);
  void agentTurnEnded(std::string_view agent, std::string_view room);
  void setAgentKeys(std::vector<std::string> keys) { agentKeys_ = std::move(keys); }
  // Whether `asker` may read what is said in `room`: any room but a direct one of others.
  bool mayRead(std::string_view room, std::string_view asker) const;

  // A page's place in the room; the page leaves when this goes, on every way out of its session.
  class Membership {
   public:
    Membership(Membership&& other) noexcept;
    Membership& operator=(Membership&& other) noexcept;
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;
    ~Membership();

   private:
    friend class Hub;
    Membership(Hub& hub, const base::FrameSink* page, std::size_t shard, Presence::Person* person)
        : hub_(&hub), page_(page), shard_(shard), person_(person) {
      hub.members_.fetch_add(1, std::memory_order_relaxed);
    }
    void leave();

    Hub* hub_;
    const base::FrameSink* page_;
    std::size_t shard_;
    Presence::Person* person_;  // null for a page closed at its join
  };

  // Puts the page in the room and sends it, ahead of everything else, the messages of the last
  // lines of the chat log that were posted before it joined (those of others' direct rooms
  // left out); every later message reaches it live. So a page gets each message once, as
  // history or live. After the history come the people in the room and the agents at work in
  // the rooms it may read (Presence); the room is told of the person's first page.
  [[nodiscard]] Membership join(std::shared_ptr<base::FrameSink> page, std::string user);

  // Opens the log anew by its name (creating it if it is gone) for the appends that follow, as
  // a log rotation needs once it has renamed the file; joins then read history from the new
  // file once this returns. It happens between two whole lines, so every line is in one file or
  // the other. On failure the appends stay with the file in hand. Either way the process log
  // gets one line.
  base::Result<void> reopenLog();

  // The file the appends go to now, for reading the log beyond a join's history: its end()
  // is where the log ends after the last append. After a reopen it is the new file; the one
  // handed out stays open as long as its holder keeps it.
  std::shared_ptr<const ChatLogFile> log();

  // The agents' side; without one, a message's road ends with the pages.
  void setAgentDispatch(AgentDispatch* dispatch) { dispatch_ = dispatch; }

  // The account of every page's unsent bytes: the hub's blocks of frames are counted in it, and
  // each block it makes may close the pages holding the most. Set before any page joins.
  void setPagesMemory(base::PagesMemory* memory) { pagesMemory_ = memory; }
  // The bytes of frames the pages hold unsent now, each block once; 0 without the account.
  std::size_t unsentBytes() const { return pagesMemory_ ? pagesMemory_->held() : 0; }

  // Where the handing-out of batches runs. Given one (a post to the pages' event loop), the
  // message that starts a batch leaves the handing-out to it, so that the messages read in the
  // same pass of the loop join that batch and each page is written once for all of them.
  // Without one, the caller that starts a batch hands it out before it returns.
  //
  // `shards`: the pages are split into that many groups (one per thread of the loop), each
  // written by one handler at a time, so that the writes of a batch spread over the threads
  // while every page still gets the batches in one order. The hand-out writes one group itself
  // and leaves the others to handlers of their own through the runner. Set before any page
  // joins.
  using BatchRunner = std::function<void(std::function<void()> handOut)>;
  void setBatchRunner(BatchRunner runner, std::size_t shards = 1);

  // Where the frames of presence and typing wait when no other frame starts a batch: the
  // runner runs the hand-out a while later (kPresenceGathering), so that a burst of joins or
  // of typing is one write for each page, not one each. Messages never wait for it; without
  // one, those frames go out as any other.
  void setDelayedRunner(BatchRunner runner) { delayedRunner_ = std::move(runner); }

  std::size_t sessionCount();

  // Whether the room works as it should: fails with the reason while the server is stopping,
  // or while the chat log's last append failed (until one goes in again).
  base::Result<void> health();

  // The keep-alive round: every page is sent the one shared ping frame, and a page that has
  // not answered the previous one is closed as gone away and leaves the room.
  void pingPages();

  // For a stop of the server: every page is closed as going away after the frames queued for
  // it, and so is any page that joins later. Returns the pages, whose last owner the caller
  // then is once each has written its close frame, or given up, and its session has ended.
  std::vector<std::shared_ptr<base::FrameSink>> closeAllPages();

  // Waits for an append to the chat log in progress and lets no other start, so that the
  // process may end at once with only whole lines in the log. Messages still reach the pages.
  void stopLogging();

  // For a stop of the server, after closeAllPages: runs `done` once, when no page's session is
  // left (each has answered its close, or its connection has ended), at once when none is, or
  // else on the thread of the page that leaves last.
  void whenEveryPageHasLeft(std::function<void()> done);

 private:
  // A membership has ended: the last one runs what waits for every page to have left.
  void memberLeft();

  std::atomic<std::size_t> members_{0};  // memberships alive, pages closed at their join among them
  std::mutex everyPageLeftMu_;
  std::function<void()> everyPageLeft_;  // under everyPageLeftMu_

  struct Client {
    std::shared_ptr<base::FrameSink> page;
    std::string name;           // the page's user name, lowered: what a direct room is for
    std::size_t nameSlot = 0;   // its place in its group's list of the pages of that name
  };

  // Whom frames are for, when not for every page: the pages of the lowered names, sorted (a
  // direct room's people), or every page but theirs.
  struct Audience {
    std::vector<std::string> names;
    bool allBut = false;
    bool operator==(const Audience&) const = default;
    bool includes(std::string_view name) const {
      return std::binary_search(names.begin(), names.end(), name) != allBut;
    }
  };

  // Frames of a batch in their order: for every page, or for an audience.
  struct Segment {
    base::SharedFrames frames;
    std::shared_ptr<const Audience> audience;  // null: every page
    std::uint64_t frameCount;
  };

  // One batch as a group of pages gets it: the frames, and where the log ends after them.
  struct Batch {
    base::SharedFrames frames;  // empty after a reopen: it only moves the history's end
    // Set instead of `frames` when the batch holds a direct room's frames.
    std::shared_ptr<const std::vector<Segment>> segments;
    std::uint64_t frameCount;
    std::shared_ptr<const ChatLogFile> log;
    std::uint64_t logEnd;
    std::uint64_t reopens;
    std::uint64_t presenceChange;  // the last change of presence whose frame is in it or before it
  };

  // A group of pages, written by one caller at a time, batch after batch in the hub's order.
  struct Shard {
    std::mutex queueMu;  // guards queued, drainQueued, draining, reopensTaken
    std::vector<Batch> queued;  // handed to this group and not yet written
    bool drainQueued = false;   // a writer of the group is queued or running
    bool draining = false;      // a writer of the group is running
    std::uint64_t reopensTaken = 0;  // reopens whose batch this group's pages have been given
    std::condition_variable drained;

    std::mutex mu;  // guards the pages and the delivered fields; a writer holds it for its batches
    std::vector<Client> clients;
    // The pages of each lowered name, as places in `clients`: a direct room's frame costs its
    // people's pages alone.
    std::unordered_map<std::string, std::vector<std::size_t>> byName;

    void add(Client client);
    // Takes the page out, the last one taking its place; the caller lets it go.
    Client removeAt(std::size_t index);
    // The log file, and where it ends, after the last batch written to these pages: what a
    // newcomer gets as history ends here, and what follows comes to it live. A file reopened
    // away from stays open while a batch or a join still reads it.
    std::shared_ptr<const ChatLogFile> deliveredLog;
    std::uint64_t deliveredLogEnd = 0;
    // The last change of presence written to these pages: a newcomer is told the room as it
    // stood then. Atomic for the lowest over the groups, read without their locks.
    std::atomic<std::uint64_t> deliveredPresence = 0;
    std::vector<base::SharedFrames> blocks;  // the writer's own list, kept for its capacity
  };

  // Frames go to `pending_` in the order of the log's lines, under `pendingMu_`, and out to the
  // pages in batches.
  // `mayWait`: the frame may wait for the delayed runner.
  void queueFrame(std::string_view frame, const Message& message, bool logged,
                  std::shared_ptr<const Audience> audience, std::uint64_t presenceChange = 0, bool mayWait = false);
  void flushDelayed();
  // Who gets a frame of the message's room: null (every page), or a direct room's people and
  // the sender.
  std::shared_ptr<const Audience> audienceOf(const Message& message) const;
  // Queues the frame of a change of presence, under presenceMu_: a person's goes to every page,
  // an agent's to its room's readers.
  void broadcastPresence(const std::optional<Message>& change);
  void writeTargeted(Shard& shard, const std::vector<Batch>& batches, std::uint64_t& reached,
                     std::uint64_t& dropped, std::uint64_t& directFrames, std::uint64_t& directBytes);
  void flushPending();
  void handOutBatches();  // once this caller is the one handing out
  // Queues the batch on every group, and notes in `toStart` the groups that have no writer yet.
  void queueOnShards(const Batch& batch, std::vector<std::size_t>& toStart);
  void startDrain(std::size_t shard);
  void drainShard(Shard& shard);
  void writeBatches(Shard& shard, std::vector<Batch>& batches);
  void sendHistory(base::FrameSink& page, const ChatLogFile& log, std::uint64_t logEnd, std::string_view user,
                   std::string presenceFrames) const;
  base::SharedFrames block(std::string frames) const;
  void leave(const base::FrameSink* page, std::size_t shard, Presence::Person* person);

  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> nextShard_ = 0;  // where the next page joins, round the groups
  std::atomic<bool> closingAll_ = false;   // the server is stopping: a page that joins is closed at once
  const base::SharedFrames pingFrame_;

  std::mutex pendingMu_;     // guards the log's appends, its reopening and the fields below
  std::string pending_;      // frames broadcast and not yet handed to the pages
  std::vector<Segment> pendingSegments_;  // with a direct room's frame: what came before pending_
  // Whom the frames in pending_ are for: null for every page.
  std::shared_ptr<const Audience> pendingAudience_;
  std::uint64_t pendingFrames_ = 0;  // how many frames `pending_` and `pendingSegments_` hold
  std::uint64_t pendingSegmentFrames_ = 0;  // of those, the ones in `pendingSegments_`
  std::uint64_t pendingLogEnd_;  // where the log ends after the last message in pending_
  std::uint64_t pendingPresenceChange_ = 0;  // the last change of presence queued
  std::uint64_t reopens_ = 0;        // reopens of the log so far
  std::uint64_t handedReopens_ = 0;  // of those, the ones a batch has taken to the pages
  std::condition_variable reopenHandedOut_;
  bool flushing_ = false;    // a hand-out of batches is under way, or left to the batch runner
  bool delayArmed_ = false;  // frames wait for the delayed runner's hand-out
  bool handingOut_ = false;  // a caller is handing out batches
  bool logStopped_ = false;  // the process is about to end: nothing more is appended
  std::string appendFailure_;  // why the last append failed; empty once one went in
  std::shared_ptr<ChatLogFile> logFile_;  // the file the appends go to

  // Taken before a group's lock and before pendingMu_: a change of presence and the queueing
  // of its frame are one step, and so are a join's place in its group and its list.
  std::mutex presenceMu_;
  Presence presence_;

  AgentDispatch* dispatch_ = nullptr;
  base::PagesMemory* pagesMemory_ = nullptr;
  std::vector<std::string> agentKeys_;
  BatchRunner batchRunner_;
  BatchRunner delayedRunner_;
};

// How long the frames of presence and typing may wait for others to go out with.
inline constexpr std::chrono::milliseconds kPresenceGathering{50};

// Opens "chat.log" (or `logPath`) for appending and makes the hub.
base::Result<std::unique_ptr<Hub>> openHub(const std::string& logPath = "chat.log");

}  // namespace palaverly::chat
