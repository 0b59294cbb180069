#include "chat/log_search.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.hpp"
#include "base/json_writer.hpp"
#include "base/unicode.hpp"
#include "chat/log_pages.hpp"

namespace palaverly::chat {
namespace {

bool hasNonAscii(std::string_view text) { return !base::isAsciiOnly(text); }

unsigned char lowerAscii(unsigned char c) { return static_cast<unsigned char>(base::lowerAscii(static_cast<char>(c))); }

// The position in `needle` (ASCII, lower case) of its rarest byte between the first and the last,
// by the letters' frequency in English text; 0 when there is none between them.
std::size_t rarestInside(std::string_view needle) {
  constexpr std::string_view kCommonFirst = " etaoinshrdlcumwfgypbvkjxqz";
  std::size_t rarest = 0;
  std::size_t rarestRank = 0;
  for (std::size_t i = 1; i + 1 < needle.size(); ++i) {
    const std::size_t found = kCommonFirst.find(needle[i]);
    const std::size_t rank = found == std::string_view::npos ? kCommonFirst.size() : found;  // digits, signs: rare
    if (rarest == 0 || rank > rarestRank) {
      rarest = i;
      rarestRank = rank;
    }
  }
  return rarest;
}

// Whether `text` holds the first `length` bytes of `needle` (ASCII, lower case) at `at`, letter
// case aside.
bool asciiPrefixAt(std::string_view text, std::size_t at, std::string_view needle, std::size_t length) {
  if (at + needle.size() > text.size()) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (lowerAscii(static_cast<unsigned char>(text[at + i])) != static_cast<unsigned char>(needle[i])) return false;
  }
  return true;
}

// 16 bytes at a time with the compiler's vector types: SSE2 on every x86-64, NEON on ARM.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

Bytes16 load16(const char* at) {
  Bytes16 bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  return bytes;
}

bool any16(Bytes16 bytes) {
  std::uint64_t halves[2];
  std::memcpy(halves, &bytes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

std::size_t lineStartOf(std::string_view run, std::size_t at) {
  const void* lineFeed = ::memrchr(run.data(), '\n', at);
  return lineFeed == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(lineFeed) - run.data()) + 1;
}

std::size_t lineEndOf(std::string_view run, std::size_t at) {
  const void* lineFeed = std::memchr(run.data() + at, '\n', run.size() - at);
  return lineFeed == nullptr ? run.size() : static_cast<std::size_t>(static_cast<const char*>(lineFeed) - run.data());
}

// memmem takes linear time whatever the texts, but its set-up costs more than a short field's
// search; a short needle cannot make the plain search slow.
bool containsBytes(std::string_view haystack, std::string_view needle) {
  if (needle.size() <= 16) return haystack.find(needle) != std::string_view::npos;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// One search over the runs of lines scanBackwards hands it. Most lines are ASCII, and an ASCII
// line folds by ASCII lower case alone; so a run is searched as a whole for the folded text,
// letter case aside, and only the lines where it may be, or with any byte that is not ASCII,
// are looked at one by one. Those go by ICU's folding, since some non-ASCII characters fold to
// ASCII (the long s to "s", the Kelvin sign to "k"): no shortcut may pass over such a line.
class LogSearch {
 public:
  LogSearch(const ChatLogFile& log, const SearchRequest& request, const SearchBounds& bounds)
      : log_(log),
        before_(request.before),
        seenFrom_(request.before),
        visible_(request.visible),
        needle_(base::foldCaseFull(request.text)),
        asciiNeedle_(!hasNonAscii(needle_)),
        limit_(request.limit),
        maxLineBytes_(bounds.maxLineBytes) {}

  // False once the page is full.
  bool visit(std::uint64_t runStart, std::string_view run) {
    collectCandidates(run);
    for (const std::size_t start : candidates_) {
      const std::uint64_t offset = runStart + start;
      if (offset >= seenFrom_) continue;  // a line of the message found last
      const std::string_view line = run.substr(start, lineEndOf(run, start) - start);
      if (!lineMatches(line)) continue;
      // Nearly always the message's lines are all in the run the scan holds.
      if (const auto hit = hitInRun(runStart, run, start)) {
        if (!*hit) continue;
      } else {
        const auto messageStart = isContinuationLine(line) ? log_.messageStart(offset) : offset;
        if (!messageStart || !addHit(*messageStart)) continue;
      }
      if (page_.hits.size() >= limit_) return false;
    }
    return true;
  }

  // `scanStoppedAt` is where the scan ended: a line start, maybe inside a message whose lines
  // before it were not read. Those lines are searched too, and the search goes on before the
  // message.
  SearchPage take(std::uint64_t scanStoppedAt) {
    if (page_.hits.size() >= limit_) {
      page_.next = page_.hits.back().cursor;
      return std::move(page_);
    }
    std::uint64_t next = scanStoppedAt;
    if (next > 0 && !log_.isMessageStart(next, before_)) {
      const auto start = log_.messageStart(next);
      next = start ? *start : 0;
      if (start && *start < seenFrom_) {
        const LogLines lines = log_.linesFrom(*start, scanStoppedAt, SIZE_MAX, maxLineBytes_, kHistoryBlockBytes);
        for (const auto& line : lines.lines) {
          if (line && lineMatches(*line)) {
            addHit(*start);
            break;
          }
        }
      }
    }
    if (next > 0) page_.next = next;
    return std::move(page_);
  }

 private:
  // The starts of the lines worth a look, newest first. For a text beyond ASCII, every line
  // with a byte beyond ASCII. For an ASCII text, one pass over the run, 16 bytes a step: a step
  // with no byte beyond ASCII and no place where the text's first, last and rarest bytes all
  // match (letter case aside) is passed at once; only the rare others are looked into.
  void collectCandidates(std::string_view run) {
    candidates_.clear();
    const std::size_t size = run.size();
    std::size_t at = 0;
    const auto take = [&](std::size_t found) {
      candidates_.push_back(lineStartOf(run, found));
      at = lineEndOf(run, found) + 1;
    };
    if (!asciiNeedle_) {
      for (at = base::skipAscii(run, 0); at < size; at = base::skipAscii(run, at)) take(at);
      std::reverse(candidates_.begin(), candidates_.end());
      return;
    }
    // Three bytes of the text are looked for at once, the first, the last and the rarest
    // between, so that common letters alone seldom stop a step.
    const std::size_t span = needle_.size() - 1;  // from the text's first byte to its last
    const std::size_t middle = rarestInside(needle_);
    const auto caseMask = [](char c) -> unsigned char { return c >= 'a' && c <= 'z' ? 0x20 : 0; };
    const unsigned char firstMask = caseMask(needle_.front());
    const unsigned char middleMask = caseMask(needle_[middle]);
    const unsigned char lastMask = caseMask(needle_.back());
    const Bytes16 firstWanted = Bytes16{} + static_cast<unsigned char>(needle_.front());
    const Bytes16 middleWanted = Bytes16{} + static_cast<unsigned char>(needle_[middle]);
    const Bytes16 lastWanted = Bytes16{} + static_cast<unsigned char>(needle_.back());
    const Bytes16 highBit = Bytes16{} + 0x80;
    const std::size_t prefix = std::min<std::size_t>(needle_.size(), 8);
    // Up to here the line in hand has characters beyond ASCII, none of which folds into it:
    // its ASCII runs decide, and the scan goes on through it for the text alone.
    std::size_t plainUntil = 0;
    // At a byte beyond ASCII: a line whose folding may make ASCII of it is looked at whole.
    const auto beyondAscii = [&](std::size_t i) {
      const std::size_t start = lineStartOf(run, i);
      const std::size_t end = lineEndOf(run, i);
      if (base::foldsIntoAscii(run.substr(start, end - start))) {
        candidates_.push_back(start);
        at = end + 1;
      } else {
        plainUntil = end;
        at = i + 1;
      }
    };
    // Where the text may start: the line is settled whole, once, in linear time, so that a
    // text built to start almost everywhere costs no more than one that is found nowhere.
    const auto mayStart = [&](std::size_t i) {
      const std::size_t start = lineStartOf(run, i);
      const std::size_t end = lineEndOf(run, i);
      const std::string_view line = run.substr(start, end - start);
      if (asciiContains(line) || (i < plainUntil ? false : hasNonAscii(line) && base::foldsIntoAscii(line))) {
        candidates_.push_back(start);
      }
      at = end + 1;
    };
    // Looks into the bytes from `at` before `stepEnd`; false when none was worth it.
    const auto lookInto = [&](std::size_t stepEnd) {
      for (std::size_t i = at; i < stepEnd; ++i) {
        const auto c = static_cast<unsigned char>(run[i]);
        if (c >= 0x80) {
          if (i < plainUntil) continue;
          beyondAscii(i);
          return true;
        }
        if (asciiPrefixAt(run, i, needle_, prefix)) {
          mayStart(i);
          return true;
        }
      }
      return false;
    };
    while (at + span + 16 <= size) {
      const Bytes16 first = load16(run.data() + at);
      const Bytes16 inside = load16(run.data() + at + middle);
      const Bytes16 last = load16(run.data() + at + span);
      auto wanted = reinterpret_cast<Bytes16>(((first | firstMask) == firstWanted) &
                                              ((inside | middleMask) == middleWanted) &
                                              ((last | lastMask) == lastWanted));
      if (at + 16 > plainUntil) wanted |= first & highBit;
      if (!any16(wanted)) {
        at += 16;
        continue;
      }
      if (!lookInto(at + 16)) at += 16;
    }
    while (at < size) {
      if (!lookInto(size)) break;
    }
    std::reverse(candidates_.begin(), candidates_.end());
  }

  // Whether `text` holds the (ASCII) needle, ASCII letter case aside. A short needle is looked
  // for in place; a long one in a lowered copy, by memmem, so that it costs linear time.
  bool asciiContains(std::string_view text) {
    const std::size_t size = needle_.size();
    if (size > text.size()) return false;
    if (size <= 16) {
      const auto first = static_cast<unsigned char>(needle_.front());
      const unsigned char firstMask = first >= 'a' && first <= 'z' ? 0x20 : 0;
      for (std::size_t at = 0; at + size <= text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) | firstMask) == first && asciiPrefixAt(text, at, needle_, size)) return true;
      }
      return false;
    }
    lowered_.resize(text.size());
    char* out = lowered_.data();
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(lowerAscii(static_cast<unsigned char>(text[i])));
    return containsBytes(lowered_, needle_);
  }

  bool matches(std::string_view user, std::string_view text) {
    if (hasNonAscii(user) || hasNonAscii(text)) {
      // Folded in full, unless no character of the line folds into ASCII: an ASCII text is
      // then found in the folded line exactly where it is found in its ASCII runs.
      if (asciiNeedle_ && !base::foldsIntoAscii(user) && !base::foldsIntoAscii(text)) {
        return asciiContains(user) || asciiContains(text);
      }
      return foldedContains(user) || foldedContains(text);
    }
    if (!asciiNeedle_) return false;  // ASCII folds to ASCII
    return asciiContains(user) || asciiContains(text);
  }

  // Whether one line of the log holds the text: a message line in its user or its text, a
  // continuation line in its text. A line longer than a history keeps never does.
  bool lineMatches(std::string_view line) {
    if (line.size() > maxLineBytes_) return false;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isContinuationLine(line)) return matches({}, line.substr(1));
    const auto fields = logLineFields(line);
    return fields && matches(fields->user, fields->text);
  }

  // The message whose first line starts at `start`, read whole; false when it cannot be.
  // The message that the line at `lineStart` of the run belongs to, made from the run's own bytes
  // when all its lines are in it: whether it is a hit. nullopt when the run does not hold it
  // whole, so that the caller reads it from the file.
  std::optional<bool> hitInRun(std::uint64_t runStart, std::string_view run, std::size_t lineStart) {
    const auto startsContinuation = [&](std::size_t at) { return at < run.size() && isContinuationLine(run.substr(at, 1)); };
    std::size_t first = lineStart;
    while (startsContinuation(first)) {
      if (first == 0) return std::nullopt;
      first = lineStartOf(run, first - 1);
    }
    const auto nextLine = [&](std::size_t at) { return std::min(lineEndOf(run, at) + 1, run.size()); };
    std::size_t end = nextLine(first);
    while (startsContinuation(end)) end = nextLine(end);
    // Its last line is the run's: a line after the run may still go on with it.
    if (end == run.size() && runStart + run.size() != before_) return std::nullopt;
    runLines_.lines.clear();
    runLines_.continued.clear();
    for (std::size_t at = first; at < end; at = nextLine(at)) {
      std::string_view line = run.substr(at, lineEndOf(run, at) - at);
      runLines_.continued.push_back(isContinuationLine(line));
      if (line.size() > kLongestLogLine) {
        runLines_.lines.emplace_back();
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      runLines_.lines.emplace_back(std::string(line));
    }
    seenFrom_ = runStart + first;
    runMessages_.clear();
    appendMessagesOf(runLines_, runMessages_);
    if (runMessages_.empty() || (visible_ && !visible_(runMessages_.front()))) return false;
    page_.hits.push_back({runStart + first, std::move(runMessages_.front())});
    return true;
  }

  bool addHit(std::uint64_t start) {
    seenFrom_ = start;
    LoggedMessages read = messagesFrom(log_, start, before_, 1);
    if (read.messages.empty()) return false;
    if (visible_ && !visible_(read.messages.front())) return false;
    page_.hits.push_back({start, std::move(read.messages.front())});
    return true;
  }

  bool foldedContains(std::string_view field) {
    base::foldCaseFullInto(folded_, field);
    return containsBytes(folded_, needle_);
  }

  const ChatLogFile& log_;
  const std::uint64_t before_;
  std::uint64_t seenFrom_;  // where the last message looked at starts: its lines are not looked at again
  const std::function<bool(const Message&)>& visible_;
  const std::string needle_;
  const bool asciiNeedle_;
  const std::size_t limit_;
  const std::size_t maxLineBytes_;
  std::string folded_;
  std::string lowered_;
  std::vector<std::size_t> candidates_;
  LogLines runLines_;                // a hit's lines, read from the run
  std::vector<Message> runMessages_;
  SearchPage page_;
};

}  // namespace

base::Result<SearchRequest> searchRequestFrom(const ChatLogFile& log, std::uint64_t end,
                                              const std::optional<std::string>& q,
                                              const std::optional<std::string>& before,
                                              const std::optional<std::string>& limit) {
  if (!q || q->empty()) return base::failure(base::ErrorKind::badRequest, "missing q");
  if (q->size() > kLongestSearchText) {
    return base::failure(base::ErrorKind::badRequest,
                         "q is longer than " + std::to_string(kLongestSearchText) + " bytes");
  }
  SearchRequest request;
  request.text = *q;
  request.before = end;
  if (before) {
    auto cursor = parseLogCursor(log, end, *before);
    if (!cursor) return std::move(cursor).error();
    request.before = *cursor;
  }
  auto results = parseLimit(limit, kSearchResults, kMostSearchResults);
  if (!results) return std::move(results).error();
  request.limit = *results;
  return request;
}

SearchPage searchLog(const ChatLogFile& log, const SearchRequest& request, const SearchBounds& bounds) {
  LogSearch search(log, request, bounds);
  // A block that holds the longest line that can match: shorter lines are never passed over.
  const std::size_t blockBytes = std::max(bounds.blockBytes, bounds.maxLineBytes + 2);
  const std::uint64_t stoppedAt =
      log.scanBackwards(request.before, bounds.scanBytes, blockBytes,
                        [&search](std::uint64_t start, std::string_view lines) { return search.visit(start, lines); });
  return search.take(stoppedAt);
}

std::string encodeSearchPage(const SearchPage& page) {
  base::JsonWriter json;
  json.beginObject().key("messages").beginArray();
  std::string object;
  for (const auto& hit : page.hits) {
    object = encodeMessage(hit.message);
    object.pop_back();  // the closing brace, for the member that follows
    object += ",\"cursor\":";
    object += std::to_string(hit.cursor);
    object += '}';
    json.raw(object);
  }
  json.endArray();
  return finishWithNext(json, page.next);
}

}  // namespace palaverly::chat
