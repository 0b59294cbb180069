#pragma once
// A shard: one group of the room's pages, written by one handler at a time on the pages' loop,
// batch after batch in the room's order. The room has one shard per thread of the loop, so the
// writes of a batch spread over the threads while every page gets the batches in one order. The
// fan-out queues batches on a shard and writes them; the registry adds and takes out its pages.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/frame_sink.hpp"
#include "chat/chat_log.hpp"

namespace palaverly::chat {

// Whom frames are for, when not for every page: the pages of the lowered names, sorted (a direct
// room's people), or every page but theirs.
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

// One batch as a shard gets it: the frames, and where the log ends after them.
struct Batch {
  base::SharedFrames frames;  // empty after a reopen: it only moves the history's end
  // Set instead of `frames` when the batch holds frames for an audience.
  std::shared_ptr<const std::vector<Segment>> segments;
  std::uint64_t frameCount;
  std::shared_ptr<const ChatLogFile> log;
  std::uint64_t logEnd;
  std::uint64_t reopens;
  std::uint64_t presenceChange;  // the last change of presence whose frame is in it or before it
};

struct Shard {
  // A page in the shard.
  struct Page {
    std::shared_ptr<base::FrameSink> sink;
    std::string name;          // the page's user name, lowered: what a direct room is for
    std::size_t nameSlot = 0;  // its place in `byName[name]`
  };

  // The writer's side, under queueMu.
  std::mutex queueMu;
  std::vector<Batch> queued;       // handed to this shard and not yet written
  bool drainQueued = false;        // a writer of the shard is queued or running
  bool draining = false;           // a writer of the shard is running
  std::uint64_t reopensTaken = 0;  // reopens whose batch this shard's pages have been given
  std::condition_variable drained;

  // The pages, under mu; a writer holds it for its batches, a join for its place.
  std::mutex mu;
  std::vector<Page> pages;
  // The pages of each lowered name, as places in `pages`: a direct room's frame costs its
  // people's pages alone.
  std::unordered_map<std::string, std::vector<std::size_t>> byName;
  // The log file, and where it ends, after the last batch written to these pages: what a
  // newcomer gets as history ends here, and what follows comes to it live. A file reopened away
  // from stays open while a batch or a join still reads it.
  std::shared_ptr<const ChatLogFile> deliveredLog;
  std::uint64_t deliveredLogEnd = 0;
  // The last change of presence written to these pages: a newcomer is told the room as it stood
  // then. Atomic for the lowest over the shards, read without their locks.
  std::atomic<std::uint64_t> deliveredPresence = 0;
  std::vector<base::SharedFrames> blocks;  // the writer's own list, kept for its capacity

  void add(Page page);
  // Takes the page out, the last one taking its place; the caller lets it go.
  Page removeAt(std::size_t index);
};

}  // namespace palaverly::chat
