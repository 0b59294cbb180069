/*
 * Turns a Range header into start and length pairs that lie inside the file. parseRanges takes the
 * comma-separated items in order and reads their numbers with parseDecimal; a malformed item
 * rejects the whole header, while one that misses the file is left out. Overlapping and repeated
 * ranges are kept as asked, so rangesExceed lets a caller bound their total.
 */
#include "net/byte_ranges.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/result.hpp"
#include "net/http_token.hpp"
#include "net/request_preconditions.hpp"

namespace palaverly::net {
namespace {

base::Result<std::uint64_t> parseDecimal(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return base::failure("not a decimal number");
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value past 64 bits fails here, so parseRanges treats it like a malformed number.
  if (error != std::errc() || end != text.data() + text.size()) return base::failure("number out of range");
  return value;
}

}  // namespace

RangeRequest parseRanges(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  RangeRequest parsed;
  if (header.empty()) return parsed;
  if (!header.starts_with(kUnit)) return {{}, RangeError::invalid};
  header.remove_prefix(kUnit.size());
  bool missedContent = false;
  while (true) {
    const std::size_t comma = header.find(',');
    const std::string_view item = trimBlanks(header.substr(0, comma), kFieldBlanks);
    if (!item.empty()) {
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {{}, RangeError::invalid};
      const std::string_view first = trimBlanks(item.substr(0, dash), kFieldBlanks);
      const std::string_view last = trimBlanks(item.substr(dash + 1), kFieldBlanks);
      if (first.empty()) {
        auto suffix = parseDecimal(last);
        if (!suffix) return {{}, RangeError::invalid};
        // A suffix counts back from the end: of 1000 bytes, "-300" gives start 700, and "-5000"
        // the whole file. Length 0 comes from "-0" or an empty file.
        const std::uint64_t length = std::min(*suffix, size);
        if (length == 0) {
          missedContent = true;
        } else {
          parsed.ranges.push_back({size - length, length});
        }
      } else {
        auto start = parseDecimal(first);
        if (!start) return {{}, RangeError::invalid};
        if (*start >= size) {
          missedContent = true;
        } else if (last.empty()) {
          parsed.ranges.push_back({*start, size - *start});
        } else {
          auto end = parseDecimal(last);
          if (!end || *end < *start) return {{}, RangeError::invalid};
          // The last position is inclusive, hence the + 1: "900-1200" of 1000 bytes gives start
          // 900, length 100.
          parsed.ranges.push_back({*start, std::min(*end, size - 1) - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // One range that fits is enough for the misses to be ignored.
  if (missedContent && parsed.ranges.empty()) parsed.error = RangeError::noOverlap;
  return parsed;
}

bool rangesExceed(const std::vector<ByteRange>& ranges, std::uint64_t limit) {
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    // total never passes limit, so this subtraction cannot wrap, while adding first could.
    if (range.length > limit - total) return true;
    total += range.length;
  }
  return false;
}

}  // namespace palaverly::net
