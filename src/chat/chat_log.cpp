#include "chat/chat_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/ascii.hpp"
#include "base/unique_fd.hpp"

namespace palaverly::chat {

namespace {

std::string fileError(std::string_view operation, const std::string& path, int errorNumber) {
  return std::string(operation) + " " + path + ": " + base::lowerFirst(std::strerror(errorNumber));
}

// A descriptor read with pread only, so that readers share it with the appends without a lock.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(int borrowed) : fd_(borrowed) {}

  // The size of a regular file, fixed here: lines appended while reading are not read.
  std::optional<std::uint64_t> regularFileSize() const {
    struct stat status {};
    if (fd_ < 0 || ::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
  }

  // False when the file ends (it was cut short meanwhile) or fails before `size` bytes.
  bool readAt(char* into, std::size_t size, std::uint64_t offset) const {
    while (size > 0) {
      ssize_t got = ::pread(fd_, into, size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      into += got;
      size -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

struct LineSpan {
  std::uint64_t start;
  std::uint64_t length;  // the bytes before the line feed
};

// The spans of the last `count` lines before `size`, oldest first, found by reading backwards
// only as far as the line feed before the oldest of them; nullopt if the file cannot be read.
std::optional<std::vector<LineSpan>> findLastLines(const ReadOnlyFile& file, std::uint64_t size,
                                                   std::size_t count, std::size_t blockBytes) {
  std::vector<LineSpan> newestFirst;
  if (size == 0 || count == 0) return newestFirst;
  std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes, size)), '\0');
  std::uint64_t lineEnd = size;
  std::uint64_t scanEnd = size;
  while (scanEnd > 0 && newestFirst.size() < count) {
    const std::uint64_t scanStart = scanEnd - std::min<std::uint64_t>(block.size(), scanEnd);
    std::size_t unscanned = static_cast<std::size_t>(scanEnd - scanStart);
    if (!file.readAt(block.data(), unscanned, scanStart)) return std::nullopt;
    // The file's final line feed ends its last line rather than starting an empty one.
    if (scanEnd == size && block[unscanned - 1] == '\n') {
      lineEnd = size - 1;
      --unscanned;
    }
    while (newestFirst.size() < count) {
      const void* found = ::memrchr(block.data(), '\n', unscanned);
      if (found == nullptr) break;
      unscanned = static_cast<std::size_t>(static_cast<const char*>(found) - block.data());
      const std::uint64_t lineStart = scanStart + unscanned + 1;
      newestFirst.push_back({lineStart, lineEnd - lineStart});
      lineEnd = lineStart - 1;
    }
    scanEnd = scanStart;
  }
  if (scanEnd == 0 && newestFirst.size() < count) newestFirst.push_back({0, lineEnd});
  std::reverse(newestFirst.begin(), newestFirst.end());
  return newestFirst;
}

// The spans of up to `count` lines from `from` (a line start) on, not past `size`; a last line
// without its line feed ends at `size`. `next` is where the line after them starts.
std::optional<std::vector<LineSpan>> findLinesFrom(const ReadOnlyFile& file, std::uint64_t from, std::uint64_t size,
                                                   std::size_t count, std::size_t blockBytes, std::uint64_t& next) {
  std::vector<LineSpan> spans;
  next = from;
  if (from >= size || count == 0) return spans;
  std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes, size - from)), '\0');
  std::uint64_t lineStart = from;
  for (std::uint64_t scanStart = from; scanStart < size && spans.size() < count;) {
    const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - scanStart));
    if (!file.readAt(block.data(), got, scanStart)) return std::nullopt;
    for (std::size_t at = 0; spans.size() < count;) {
      const void* found = std::memchr(block.data() + at, '\n', got - at);
      if (found == nullptr) break;
      const auto lineFeed = static_cast<std::size_t>(static_cast<const char*>(found) - block.data());
      spans.push_back({lineStart, scanStart + lineFeed - lineStart});
      lineStart = scanStart + lineFeed + 1;
      at = lineFeed + 1;
    }
    scanStart += got;
  }
  if (spans.size() < count && lineStart < size) {
    spans.push_back({lineStart, size - lineStart});
    lineStart = size;
  }
  next = lineStart;
  return spans;
}

std::string withoutFinalCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// Reads the kept lines into `out`, a run of neighbouring short lines with one read of at most a
// block (or of one line, if longer); of a longer line only its first byte, to know whether it
// continues a message. Stops early, keeping what was read, if the file was cut short.
void readLines(const ReadOnlyFile& file, const std::vector<LineSpan>& spans, std::size_t maxLineBytes,
               std::size_t blockBytes, LogLines& out) {
  auto& lines = out.lines;
  lines.reserve(spans.size());
  out.continued.reserve(spans.size());
  std::string run;
  auto isShort = [maxLineBytes](const LineSpan& span) { return span.length <= maxLineBytes; };
  for (std::size_t first = 0; first < spans.size();) {
    if (!isShort(spans[first])) {
      char lead = 0;
      if (!file.readAt(&lead, 1, spans[first].start)) break;
      lines.emplace_back();
      out.continued.push_back(isContinuationLine(std::string_view(&lead, 1)));
      ++first;
      continue;
    }
    const std::uint64_t runStart = spans[first].start;
    std::size_t last = first;
    while (last + 1 < spans.size() && isShort(spans[last + 1]) &&
           spans[last + 1].start + spans[last + 1].length - runStart <= blockBytes) {
      ++last;
    }
    run.resize(static_cast<std::size_t>(spans[last].start + spans[last].length - runStart));
    if (!file.readAt(run.data(), run.size(), runStart)) break;
    for (std::size_t i = first; i <= last; ++i) {
      const auto offset = static_cast<std::size_t>(spans[i].start - runStart);
      const std::string_view line = std::string_view(run).substr(offset, spans[i].length);
      lines.emplace_back(withoutFinalCR(line));
      out.continued.push_back(isContinuationLine(line));
    }
    first = last + 1;
  }
}

LogLines linesBeforeOf(const ReadOnlyFile& file, std::uint64_t before, std::size_t count, std::size_t maxLineBytes,
                       std::size_t blockBytes) {
  LogLines out;
  const auto size = file.regularFileSize();
  if (!size) return out;
  before = std::min(*size, before);
  out.first = out.end = before;
  blockBytes = std::max<std::size_t>(blockBytes, 1);
  const auto spans = findLastLines(file, before, count, blockBytes);
  if (!spans || spans->empty()) return out;
  out.first = spans->front().start;
  readLines(file, *spans, maxLineBytes, blockBytes, out);
  return out;
}

LogLines linesFromOf(const ReadOnlyFile& file, std::uint64_t from, std::uint64_t end, std::size_t count,
                     std::size_t maxLineBytes, std::size_t blockBytes) {
  LogLines out;
  out.first = out.end = from;
  const auto size = file.regularFileSize();
  if (!size) return out;
  blockBytes = std::max<std::size_t>(blockBytes, 1);
  std::uint64_t next = from;
  const auto spans = findLinesFrom(file, from, std::min(*size, end), count, blockBytes, next);
  if (!spans) return out;
  readLines(file, *spans, maxLineBytes, blockBytes, out);
  // A file cut short meanwhile gives fewer lines: go on from the first one missing.
  out.end = out.lines.size() < spans->size() ? (*spans)[out.lines.size()].start : next;
  return out;
}

}  // namespace

base::Result<ChatLogFile> ChatLogFile::open(const std::string& path) {
  // Read as well as written: the history is read through this descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::failure(fileError("open", path, errno));
  struct stat status {};
  const std::uint64_t end = ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  return ChatLogFile(base::UniqueFd(fd), path, end);
}

ChatLogFile::ChatLogFile(ChatLogFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      end_(other.end()),
      partialLine_(other.partialLine_.load(std::memory_order_relaxed)) {}

ChatLogFile& ChatLogFile::operator=(ChatLogFile&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    end_.store(other.end(), std::memory_order_relaxed);
    partialLine_.store(other.partialLine_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return *this;
}

base::Result<void> ChatLogFile::append(std::string_view line) {
  if (!fd_.valid() || line.empty()) return {};
  // A partial line that could not be cut off is ended first, so this one starts a line.
  std::string ended;
  if (partialLine_.load(std::memory_order_relaxed)) {
    ended.reserve(line.size() + 1);
    ended += '\n';
    ended += line;
    line = ended;
  }
  // One write only: with O_APPEND it lands whole, while a second write for the rest of a short
  // one could land after another process's line.
  ssize_t written;
  do {
    written = ::write(fd_.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return base::failure(fileError("write", path_, errno));
  if (static_cast<std::size_t>(written) == line.size()) {
    partialLine_.store(false, std::memory_order_relaxed);
    end_.fetch_add(static_cast<std::uint64_t>(written), std::memory_order_relaxed);
    return {};
  }
  // A short write (a full disk): the part that landed is cut off again, where this write
  // started, so that the next line starts a line of its own.
  struct stat status {};
  if (::fstat(fd_.get(), &status) == 0 && static_cast<std::uint64_t>(status.st_size) >= static_cast<std::uint64_t>(written)) {
    const auto start = static_cast<std::uint64_t>(status.st_size) - static_cast<std::uint64_t>(written);
    int cut;
    do {
      cut = ::ftruncate(fd_.get(), static_cast<off_t>(start));
    } while (cut != 0 && errno == EINTR);
    if (cut == 0) {
      end_.store(start, std::memory_order_relaxed);
      return base::failure("write " + path_ + ": short write");
    }
  }
  const int cutError = errno;
  partialLine_.store(true, std::memory_order_relaxed);
  end_.fetch_add(static_cast<std::uint64_t>(written), std::memory_order_relaxed);
  return base::failure("write " + path_ + ": short write, and the part written stays: " +
                       base::lowerFirst(std::strerror(cutError)));
}

LogLines ChatLogFile::linesBefore(std::uint64_t before, std::size_t count, std::size_t maxLineBytes,
                                  std::size_t blockBytes) const {
  return linesBeforeOf(ReadOnlyFile(fd_.get()), before, count, maxLineBytes, blockBytes);
}

LogLines ChatLogFile::linesFrom(std::uint64_t from, std::uint64_t end, std::size_t count, std::size_t maxLineBytes,
                                std::size_t blockBytes) const {
  return linesFromOf(ReadOnlyFile(fd_.get()), from, end, count, maxLineBytes, blockBytes);
}

bool ChatLogFile::isLineStart(std::uint64_t offset, std::uint64_t end) const {
  if (offset == 0 || offset == end) return offset <= end;
  if (offset > end) return false;
  char previous = 0;
  return ReadOnlyFile(fd_.get()).readAt(&previous, 1, offset - 1) && previous == '\n';
}

bool ChatLogFile::isMessageStart(std::uint64_t offset, std::uint64_t end) const {
  if (!isLineStart(offset, end)) return false;
  // The file's start is one whatever its first line: a message's lines never reach before it.
  if (offset == 0 || offset == end) return true;
  char lead = 0;
  return ReadOnlyFile(fd_.get()).readAt(&lead, 1, offset) && !isContinuationLine(std::string_view(&lead, 1));
}

std::optional<std::uint64_t> ChatLogFile::messageStart(std::uint64_t lineStart) const {
  const ReadOnlyFile file(fd_.get());
  char lead = 0;
  if (!file.readAt(&lead, 1, lineStart)) return std::nullopt;
  if (lineStart == 0 || !isContinuationLine(std::string_view(&lead, 1))) return lineStart;
  // Backwards a block at a time from the line feed before `lineStart`: each line feed found
  // starts a line, whose first byte follows it in the block, or is the byte just past the block.
  std::string block(4096, '\0');
  std::uint64_t blockEnd = lineStart - 1;
  char pastBlock = '\n';  // the byte at blockEnd
  for (;;) {
    if (lineStart - blockEnd > kLongestLoggedMessage) return std::nullopt;
    const std::uint64_t blockStart = blockEnd - std::min<std::uint64_t>(block.size(), blockEnd);
    auto unscanned = static_cast<std::size_t>(blockEnd - blockStart);
    if (unscanned > 0 && !file.readAt(block.data(), unscanned, blockStart)) return std::nullopt;
    const std::size_t size = unscanned;
    while (const void* found = unscanned > 0 ? ::memrchr(block.data(), '\n', unscanned) : nullptr) {
      unscanned = static_cast<std::size_t>(static_cast<const char*>(found) - block.data());
      const char first = unscanned + 1 < size ? block[unscanned + 1] : pastBlock;
      if (!isContinuationLine(std::string_view(&first, 1))) return blockStart + unscanned + 1;
    }
    // The file's first line starts the message, or is a continuation whose message is gone.
    if (blockStart == 0) return 0;
    pastBlock = block[0];
    blockEnd = blockStart;
  }
}

std::uint64_t ChatLogFile::messageEnd(std::uint64_t lineStart, std::uint64_t end) const {
  const ReadOnlyFile file(fd_.get());
  std::string block(4096, '\0');
  std::uint64_t at = lineStart;  // a line start not yet known to continue the message
  while (at < end) {
    char lead = 0;
    if (!file.readAt(&lead, 1, at) || !isContinuationLine(std::string_view(&lead, 1))) return at;
    // Past this continuation line, to the next line start.
    std::uint64_t scan = at;
    for (;;) {
      if (scan >= end) return end;
      const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - scan));
      if (!file.readAt(block.data(), got, scan)) return at;
      if (const void* found = std::memchr(block.data(), '\n', got)) {
        at = scan + static_cast<std::uint64_t>(static_cast<const char*>(found) - block.data()) + 1;
        break;
      }
      scan += got;
    }
  }
  return end;
}

std::uint64_t ChatLogFile::scanBackwards(std::uint64_t before, std::uint64_t scanBytes, std::size_t blockBytes,
                                         const RunVisitor& visit) const {
  const ReadOnlyFile file(fd_.get());
  blockBytes = std::max<std::size_t>(blockBytes, 2);
  std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes, before)), '\0');
  std::uint64_t at = before;  // always a line start: where the oldest run visited starts
  bool visited = false;
  while (at > 0) {
    const std::uint64_t used = before - at;
    if (visited && used >= scanBytes) return at;
    const std::uint64_t room = visited ? std::min<std::uint64_t>(blockBytes, scanBytes - used) : blockBytes;
    const std::uint64_t readStart = at - std::min(room, at);
    const auto got = static_cast<std::size_t>(at - readStart);
    if (!file.readAt(block.data(), got, readStart)) return 0;
    // The block's last byte is the line feed of the newest line in it; the first line feed
    // before it ends a line that may start before the block.
    const void* found = got > 1 ? std::memchr(block.data(), '\n', got - 1) : nullptr;
    std::size_t runStart;
    if (found != nullptr) {
      runStart = static_cast<std::size_t>(static_cast<const char*>(found) - block.data()) + 1;
    } else if (readStart == 0) {
      runStart = 0;
    } else if (room < blockBytes) {
      return at;  // the next line does not fit in what the bound leaves
    } else {
      // A line longer than a block: find where it starts, and never hold it.
      std::uint64_t lineStart = 0;
      for (std::uint64_t scanEnd = readStart; scanEnd > 0;) {
        const std::uint64_t scanStart = scanEnd - std::min<std::uint64_t>(blockBytes, scanEnd);
        const auto size = static_cast<std::size_t>(scanEnd - scanStart);
        if (!file.readAt(block.data(), size, scanStart)) return 0;
        if (const void* lineFeed = ::memrchr(block.data(), '\n', size)) {
          lineStart = scanStart + static_cast<std::uint64_t>(static_cast<const char*>(lineFeed) - block.data()) + 1;
          break;
        }
        scanEnd = scanStart;
      }
      at = lineStart;
      visited = true;
      continue;
    }
    at = readStart + runStart;
    visited = true;
    if (!visit(at, std::string_view(block).substr(runStart, got - runStart))) return at;
  }
  return 0;
}

}  // namespace palaverly::chat
