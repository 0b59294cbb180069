#include "chat/log_search.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "base/json_writer.hpp"
#include "base/unicode.hpp"
#include "chat/log_pages.hpp"

namespace palaverly::chat {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

bool hasNonAscii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word & kHighBits) return true;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  }
  return false;
}

// The first byte at or after `from` that is not ASCII, or text.size().
std::size_t findNonAscii(std::string_view text, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word & kHighBits) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// Branch-free, so that the compiler does a block many bytes at a time.
void lowerAscii(char* out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
}

std::size_t lineStartOf(std::string_view run, std::size_t at) {
  const void* lineFeed = ::memrchr(run.data(), '\n', at);
  return lineFeed == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(lineFeed) - run.data()) + 1;
}

std::size_t lineEndOf(std::string_view run, std::size_t at) {
  const void* lineFeed = std::memchr(run.data() + at, '\n', run.size() - at);
  return lineFeed == nullptr ? run.size() : static_cast<std::size_t>(static_cast<const char*>(lineFeed) - run.data());
}

bool containsBytes(std::string_view haystack, std::string_view needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// One search over the runs of lines scanBackwards hands it. Most lines are ASCII, and an ASCII
// line folds by ASCII lower case alone; so a run is lowered as a whole and searched for the
// folded text, and only the lines with a hit, or with any byte that is not ASCII, are looked
// at one by one. Those go through ICU's folding, since some non-ASCII characters fold to ASCII
// (the long s to "s", the Kelvin sign to "k"): no shortcut can pass them over.
class LogSearch {
 public:
  LogSearch(const SearchRequest& request, const SearchBounds& bounds)
      : needle_(base::foldCaseFull(request.text)),
        asciiNeedle_(!hasNonAscii(needle_)),
        limit_(request.limit),
        maxLineBytes_(bounds.maxLineBytes) {}

  // False once the page is full.
  bool visit(std::uint64_t runStart, std::string_view run) {
    collectCandidates(run);
    for (const std::size_t start : candidates_) {
      std::string_view line = run.substr(start, lineEndOf(run, start) - start);
      if (line.size() > maxLineBytes_) continue;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const auto fields = logLineFields(line);
      if (!fields || !matches(run, *fields)) continue;
      page_.hits.push_back({runStart + start, Message{std::string(fields->timestamp), std::string(fields->user),
                                                      std::string(fields->text), {}, {}, {}, {}}});
      if (page_.hits.size() >= limit_) return false;
    }
    return true;
  }

  SearchPage take(std::uint64_t scanStoppedAt) {
    const std::uint64_t next = page_.hits.size() >= limit_ ? page_.hits.back().cursor : scanStoppedAt;
    if (next > 0) page_.next = next;
    return std::move(page_);
  }

 private:
  // The starts of the lines worth a look, newest first.
  void collectCandidates(std::string_view run) {
    candidates_.clear();
    if (asciiNeedle_) {
      lowered_.resize(run.size());
      lowerAscii(lowered_.data(), run);
      for (std::size_t at = 0; at < run.size();) {
        const void* hit = ::memmem(lowered_.data() + at, run.size() - at, needle_.data(), needle_.size());
        if (hit == nullptr) break;
        const auto found = static_cast<std::size_t>(static_cast<const char*>(hit) - lowered_.data());
        candidates_.push_back(lineStartOf(run, found));
        at = lineEndOf(run, found) + 1;
      }
    }
    for (std::size_t at = findNonAscii(run, 0); at < run.size(); at = findNonAscii(run, at)) {
      candidates_.push_back(lineStartOf(run, at));
      at = lineEndOf(run, at) + 1;
    }
    std::sort(candidates_.begin(), candidates_.end(), std::greater<>());
    candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
  }

  bool matches(std::string_view run, const LogLineFields& fields) {
    if (hasNonAscii(fields.user) || hasNonAscii(fields.text)) return foldedContains(fields.user) || foldedContains(fields.text);
    if (!asciiNeedle_) return false;  // ASCII folds to ASCII
    const auto lowered = [&](std::string_view field) {
      return std::string_view(lowered_).substr(static_cast<std::size_t>(field.data() - run.data()), field.size());
    };
    return containsBytes(lowered(fields.user), needle_) || containsBytes(lowered(fields.text), needle_);
  }

  bool foldedContains(std::string_view field) {
    base::foldCaseFullInto(folded_, field);
    return containsBytes(folded_, needle_);
  }

  const std::string needle_;
  const bool asciiNeedle_;
  const std::size_t limit_;
  const std::size_t maxLineBytes_;
  std::string lowered_;  // the run in ASCII lower case, at the same offsets
  std::string folded_;
  std::vector<std::size_t> candidates_;
  SearchPage page_;
};

}  // namespace

base::Result<SearchRequest> searchRequestFrom(const ChatLogFile& log, std::uint64_t end,
                                              const std::optional<std::string>& q,
                                              const std::optional<std::string>& before,
                                              const std::optional<std::string>& limit) {
  if (!q || q->empty()) return base::failure("missing q");
  if (q->size() > kLongestSearchText) {
    return base::failure("q is longer than " + std::to_string(kLongestSearchText) + " bytes");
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
  LogSearch search(request, bounds);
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
  json.endArray().key("next");
  if (page.next) {
    json.number(static_cast<std::int64_t>(*page.next));
  } else {
    json.null();
  }
  return json.endObject().take();
}

}  // namespace palaverly::chat
