#pragma once
// Internal to src/net: the answer to a request for several ranges of a file, which is made in
// memory (its size is bounded by the caller).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/byte_ranges.hpp"

namespace palaverly::net {

// A delimiter that no file's bytes are expected to hold: random hex.
std::string randomBoundary();

// A multipart/byteranges body of the ranges of `fd`, each part with its Content-Range and `type`:
// no line break before the first delimiter, CRLF before each later one, and the closing
// delimiter followed by CRLF. Fails when the file cannot be read or ends before a range.
base::Result<std::string> multipartBody(int fd, const std::vector<ByteRange>& ranges, std::string_view type,
                                         std::uint64_t size, std::string_view boundary);

}  // namespace palaverly::net
