#pragma once
// The search of the chat log: the latest messages whose user or text contains a text, compared
// under Unicode full case folding, found by scanning the log backwards a bounded stretch at a
// time. Blocking file reads and CPU for up to a whole stretch: run it off the pages' threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "chat/chat_log.hpp"
#include "chat/message.hpp"

namespace palaverly::chat {

constexpr std::size_t kSearchResults = 50;
constexpr std::size_t kMostSearchResults = 500;
constexpr std::size_t kLongestSearchText = 1000;
// The most of the log one search reads; the answer says where to go on from.
constexpr std::uint64_t kSearchScanBytes = std::uint64_t{64} << 20;
constexpr std::size_t kSearchBlockBytes = std::size_t{1} << 20;

struct SearchRequest {
  std::string text;  // as asked, not yet folded
  std::uint64_t before = 0;
  std::size_t limit = kSearchResults;
  // Which messages the asker may see; every one when empty.
  std::function<bool(const Message&)> visible{};
};

// The request that the query's "q", "before" and "limit" (nullopt when absent) name, "before"
// defaulting to `end`. Fails with the text the client is answered: "missing q", "q is longer
// than 1000 bytes", "bad cursor", "bad limit".
base::Result<SearchRequest> searchRequestFrom(const ChatLogFile& log, std::uint64_t end,
                                              const std::optional<std::string>& q,
                                              const std::optional<std::string>& before,
                                              const std::optional<std::string>& limit);

struct SearchHit {
  std::uint64_t cursor;  // where the message's first line starts
  Message message;       // whole, with its room
};

struct SearchPage {
  std::vector<SearchHit> hits;        // newest first
  std::optional<std::uint64_t> next;  // where to go on from, as "before"; nullopt at the log's start
};

// How far one search reads, and in what pieces; the defaults are the route's. A block must hold
// the longest line that can match.
struct SearchBounds {
  std::uint64_t scanBytes = kSearchScanBytes;
  std::size_t blockBytes = kSearchBlockBytes;
  std::size_t maxLineBytes = kLongestLogLine;
};

// The latest messages before `request.before` whose user or any line of whose text contains
// `request.text` (never across a line break), at most `request.limit` of them, each whole,
// read from at most `bounds.scanBytes` of the log (and the messages that a match is found in).
// Lines that are not messages, and lines longer than a history keeps, never match.
SearchPage searchLog(const ChatLogFile& log, const SearchRequest& request, const SearchBounds& bounds = {});

// {"messages":[message with "cursor" appended, ...],"next":N or null}.
std::string encodeSearchPage(const SearchPage& page);

}  // namespace palaverly::chat
