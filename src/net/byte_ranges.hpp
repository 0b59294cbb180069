#pragma once
// Internal to src/net: the byte ranges a request asks of a static file (RFC 9110, section 14).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace palaverly::net {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  std::string contentRange(std::uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

enum class RangeError { none, invalid, noOverlap };

struct RangeRequest {
  std::vector<ByteRange> ranges;
  RangeError error = RangeError::none;
};

// The ranges of a Range field (empty: none) over a file of `size` bytes, cut to the file.
RangeRequest parseRanges(std::string_view header, std::uint64_t size);

// Whether the ranges together ask for more than `limit` bytes; stops before the sum overflows.
bool rangesExceed(const std::vector<ByteRange>& ranges, std::uint64_t limit);

}  // namespace palaverly::net
