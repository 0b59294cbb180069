/*
 * Assembles a multi-range answer in one string: for each range a delimiter, two header lines and
 * the range's bytes, then the closing delimiter. The bytes are read straight into the growing
 * body, so a failed read abandons the whole answer and no partial one is returned.
 */
#include "net/multipart_byteranges.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "base/ascii.hpp"
#include "net/safe_open.hpp"

namespace palaverly::net {
namespace {

base::Result<void> readSpan(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  const std::size_t begin = out.size();
  // Growing the string first lets pread write in place, behind the headers already there.
  out.resize(begin + length);
  std::uint64_t done = 0;
  while (done < length) {
    // A short read only moves the start: with 4096 of 10000 bytes done, the next call asks for
    // 5904 at offset + 4096.
    const ssize_t got = ::pread(fd, out.data() + begin + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::failure(base::lowerFirst(lastError().message()));
    if (got == 0) return base::failure("the file ended before the range");
    done += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

std::string randomBoundary() {
  unsigned char bytes[30];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Only uniqueness within the body matters, not secrecy.
    std::mt19937_64 generator(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(generator());
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (const unsigned char byte : bytes) {
    // High half first: 0xA7 becomes "a7". Thirty bytes give 60 characters, under the 70 a MIME
    // boundary may have.
    boundary += kHex[byte >> 4];
    boundary += kHex[byte & 0x0F];
  }
  return boundary;
}

base::Result<std::string> multipartBody(int fd, const std::vector<ByteRange>& ranges, std::string_view type,
                                         std::uint64_t size, std::string_view boundary) {
  std::string body;
  for (const ByteRange& range : ranges) {
    body += body.empty() ? "--" : "\r\n--";
    body += boundary;
    body += "\r\nContent-Range: " + range.contentRange(size);
    body += "\r\nContent-Type: ";
    body += type;
    body += "\r\n\r\n";
    if (auto read = readSpan(fd, range.start, range.length, body); !read) return std::move(read).error();
  }
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

}  // namespace palaverly::net
