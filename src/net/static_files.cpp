#include "net/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/html_escape.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "net/http_date.hpp"
#include "net/mime_types.hpp"
#include "net/url_codec.hpp"

namespace palaverly::net {
namespace {

constexpr std::string_view kIndexPage = "/index.html";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Several ranges are answered from memory; beyond this the whole file is cheaper to send.
constexpr std::uint64_t kMultipartLimit = 16 * 1024 * 1024;

struct OpenedFile {
  base::UniqueFd fd;
  struct stat info {};
};

using OpenResult = base::Result<OpenedFile, std::error_code>;

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// Opens `path` relative to `dirFd`; the error is the system's, which decides the status of
// the answer. Non-blocking, so that a FIFO in the tree cannot stall the thread.
OpenResult openFile(int dirFd, const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::make_error_code(std::errc::no_such_file_or_directory);
  const int fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lastError();
  OpenedFile opened;
  opened.fd = base::UniqueFd(fd);
  if (::fstat(fd, &opened.info) != 0) return lastError();
  return opened;
}

// The canonical path of what `fd` refers to, as the kernel names it; empty when unknown.
std::string pathOfDescriptor(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(link.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// For kernels without openat2: the path is opened as it is, then refused unless what was opened
// lies within the root. Fails closed when the names cannot be learnt.
int openWithinByPath(int rootFd, const char* path, int flags) {
  const int fd = ::openat(rootFd, path, flags);
  if (fd < 0) return fd;
  const std::string rootPath = pathOfDescriptor(rootFd);
  const std::string openedPath = pathOfDescriptor(fd);
  const bool within = !rootPath.empty() && !openedPath.empty() &&
                      (openedPath == rootPath || rootPath == "/" || openedPath.starts_with(rootPath + "/"));
  if (within) return fd;
  ::close(fd);
  errno = EXDEV;
  return -1;
}

// Opens `path` relative to the directory `rootFd` only if every step of it, symbolic links
// included, stays within that directory; a path that leads out fails with EXDEV. Absolute links
// are refused even when they point back inside: the root's own name is unknown to the kernel's
// check.
OpenResult openBeneath(int rootFd, const std::string& path, int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK) {
  if (path.find('\0') != std::string::npos) return std::make_error_code(std::errc::no_such_file_or_directory);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = -1;
  // EAGAIN: a rename elsewhere raced the check of a "..", which the kernel will not vouch for.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd = static_cast<int>(::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  if (fd < 0 && errno == ENOSYS) fd = openWithinByPath(rootFd, path.c_str(), flags);
  if (fd < 0) return lastError();
  OpenedFile opened;
  opened.fd = base::UniqueFd(fd);
  if (::fstat(fd, &opened.info) != 0) return lastError();
  return opened;
}

void writeOpenError(HttpResponse& response, const std::error_code& error) {
  const int code = error.value();
  // EXDEV: a symbolic link that leads out of the served tree, answered as if nothing were there.
  if (code == ENOENT || code == ENOTDIR || code == EXDEV) {
    writeError(response, 404, "404 page not found");
  } else if (code == EACCES || code == EPERM) {
    writeError(response, 403, "403 Forbidden");
  } else {
    writeError(response, 500, "500 Internal Server Error");
  }
}

// An error in place of content: the validators described the content, not the error text.
void serveError(HttpResponse& response, unsigned status, std::string_view text) {
  response.headers.erase("Last-Modified");
  writeError(response, status, text);
}

void writeNotFound(HttpResponse& response) { writeError(response, 404, "404 page not found"); }

// Tools write the Unix epoch when they know no time; it is not a real modification time.
std::optional<std::time_t> modificationTime(const struct stat& info) {
  if (info.st_mtim.tv_sec == 0) return std::nullopt;
  return info.st_mtim.tv_sec;
}

bool isGetOrHead(const HttpRequest& request) { return request.method == "GET" || request.method == "HEAD"; }

std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The first value of a field, trimmed; empty when absent.
std::string_view field(const HttpRequest& request, std::string_view name) {
  return trimBlanks(request.headers.get(name).value_or(std::string_view{}));
}

// The last element of a slash-separated path, trailing slashes ignored ("." for "", "/" for "/").
std::string baseName(std::string_view path) { return path.empty() ? "." : std::string(lastPathElement(path)); }

// A relative reference to `path`; a colon in its first segment would otherwise read as a scheme.
std::string relativeHref(std::string_view path) {
  std::string href = escapePath(path);
  if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) href.insert(0, "./");
  return href;
}

void localRedirect(const HttpRequest& request, HttpResponse& response, std::string location) {
  if (!request.rawQuery.empty()) {
    location += '?';
    location += request.rawQuery;
  }
  response.status = 301;
  response.headers.set("Location", std::move(location));
}

void writeNotModified(HttpResponse& response) {
  response.headers.erase("Content-Type");
  response.headers.erase("Content-Length");
  response.headers.erase("Content-Encoding");
  response.status = 304;
  response.body.clear();
}

// ---- Conditional requests. No entity tags are made here, so only "*" matches one.

enum class Condition { none, holds, fails };

// The entity tag that starts `text` (W/"x" or "x") and what follows it; an empty tag when
// there is none.
std::pair<std::string_view, std::string_view> scanEntityTag(std::string_view text) {
  text = trimBlanks(text);
  const std::size_t start = text.starts_with("W/") ? 2 : 0;
  if (text.size() < start + 2 || text[start] != '"') return {};
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return {text.substr(0, i + 1), text.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Whether a list of entity tags holds "*" before anything malformed.
bool listHasWildcard(std::string_view list) {
  while (true) {
    list = trimBlanks(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [tag, rest] = scanEntityTag(list);
    if (tag.empty()) return false;
    list = rest;
  }
}

Condition checkIfMatch(const HttpRequest& request) {
  const std::string_view value = field(request, "If-Match");
  if (value.empty()) return Condition::none;
  return listHasWildcard(value) ? Condition::holds : Condition::fails;
}

Condition checkIfUnmodifiedSince(const HttpRequest& request, std::optional<std::time_t> modified) {
  const std::string_view value = field(request, "If-Unmodified-Since");
  if (value.empty() || !modified) return Condition::none;
  const auto date = parseHttpDate(value);
  if (!date) return Condition::none;
  return *modified <= *date ? Condition::holds : Condition::fails;
}

Condition checkIfNoneMatch(const HttpRequest& request) {
  const std::string_view value = field(request, "If-None-Match");
  if (value.empty()) return Condition::none;
  return listHasWildcard(value) ? Condition::fails : Condition::holds;
}

Condition checkIfModifiedSince(const HttpRequest& request, std::optional<std::time_t> modified) {
  if (!isGetOrHead(request)) return Condition::none;
  const std::string_view value = field(request, "If-Modified-Since");
  if (value.empty() || !modified) return Condition::none;
  const auto date = parseHttpDate(value);
  if (!date) return Condition::none;
  return *modified <= *date ? Condition::fails : Condition::holds;
}

Condition checkIfRange(const HttpRequest& request, std::optional<std::time_t> modified) {
  if (!isGetOrHead(request)) return Condition::none;
  const std::string_view value = field(request, "If-Range");
  if (value.empty()) return Condition::none;
  if (!scanEntityTag(value).first.empty() || !modified) return Condition::fails;
  const auto date = parseHttpDate(value);
  return date && *date == *modified ? Condition::holds : Condition::fails;
}

enum class Verdict { proceed, notModified, preconditionFailed };

// The precedence of RFC 9110 section 13.2.2.
Verdict checkPreconditions(const HttpRequest& request, std::optional<std::time_t> modified) {
  Condition match = checkIfMatch(request);
  if (match == Condition::none) match = checkIfUnmodifiedSince(request, modified);
  if (match == Condition::fails) return Verdict::preconditionFailed;
  switch (checkIfNoneMatch(request)) {
    case Condition::fails: return isGetOrHead(request) ? Verdict::notModified : Verdict::preconditionFailed;
    case Condition::none:
      if (checkIfModifiedSince(request, modified) == Condition::fails) return Verdict::notModified;
      break;
    case Condition::holds: break;
  }
  return Verdict::proceed;
}

// The Range field, unless an If-Range validator says the client's copy is stale.
std::string_view rangeToHonour(const HttpRequest& request, std::optional<std::time_t> modified) {
  const std::string_view range = field(request, "Range");
  if (range.empty() || checkIfRange(request, modified) == Condition::fails) return {};
  return range;
}

// ---- Byte ranges.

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

base::Result<std::uint64_t> parseDecimal(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return base::failure("not a decimal number");
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return base::failure("number out of range");
  return value;
}

RangeRequest parseRanges(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  RangeRequest parsed;
  if (header.empty()) return parsed;
  if (!header.starts_with(kUnit)) return {{}, RangeError::invalid};
  header.remove_prefix(kUnit.size());
  bool missedContent = false;
  while (true) {
    const std::size_t comma = header.find(',');
    const std::string_view item = trimBlanks(header.substr(0, comma));
    if (!item.empty()) {
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {{}, RangeError::invalid};
      const std::string_view first = trimBlanks(item.substr(0, dash));
      const std::string_view last = trimBlanks(item.substr(dash + 1));
      if (first.empty()) {
        auto suffix = parseDecimal(last);
        if (!suffix) return {{}, RangeError::invalid};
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
          parsed.ranges.push_back({*start, std::min(*end, size - 1) - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (missedContent && parsed.ranges.empty()) parsed.error = RangeError::noOverlap;
  return parsed;
}

// Whether the ranges together ask for more than `limit` bytes; stops before the sum overflows.
bool rangesExceed(const std::vector<ByteRange>& ranges, std::uint64_t limit) {
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    if (range.length > limit - total) return true;
    total += range.length;
  }
  return false;
}

// ---- Content.

base::Result<void> readSpan(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  const std::size_t begin = out.size();
  out.resize(begin + length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, out.data() + begin + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::failure(base::lowerFirst(lastError().message()));
    if (got == 0) return base::failure("the file ended before the range");
    done += static_cast<std::uint64_t>(got);
  }
  return {};
}

std::string sniffedType(int fd, std::uint64_t size) {
  std::string head;
  head.resize(kSniffLength);
  ssize_t got;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return std::string(sniffContentType(head, size > head.size()));
}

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
    boundary += kHex[byte >> 4];
    boundary += kHex[byte & 0x0F];
  }
  return boundary;
}

// A multipart/byteranges body: no line break before the first delimiter, CRLF before each later
// one, and the closing delimiter followed by CRLF.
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

// Hands the descriptor to the response in blocking mode again: the connection reads it with
// plain pread calls, which must not fail with EAGAIN.
void sendSpan(HttpResponse& response, base::UniqueFd fd, std::uint64_t offset, std::uint64_t length) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  response.setFile(fd.release(), offset, length);
}

void serveContent(const HttpRequest& request, HttpResponse& response, OpenedFile file, std::string_view name) {
  const std::optional<std::time_t> modified = modificationTime(file.info);
  if (modified) response.headers.set("Last-Modified", formatHttpDate(*modified));
  switch (checkPreconditions(request, modified)) {
    case Verdict::notModified: writeNotModified(response); return;
    case Verdict::preconditionFailed: response.status = 412; return;
    case Verdict::proceed: break;
  }
  const std::string_view rangeHeader = rangeToHonour(request, modified);
  const auto size = static_cast<std::uint64_t>(file.info.st_size);

  std::string type;
  if (auto preset = response.headers.get("Content-Type")) {
    type = *preset;
  } else {
    type = contentTypeByExtension(name);
    if (type.empty()) type = sniffedType(file.fd.get(), size);
    response.headers.set("Content-Type", type);
  }

  RangeRequest ranges = parseRanges(rangeHeader, size);
  if (ranges.error == RangeError::noOverlap && size == 0) {
    // Some clients send a Range with every request; an empty file is simply sent whole.
    ranges.error = RangeError::none;
  } else if (ranges.error == RangeError::noOverlap) {
    response.headers.set("Content-Range", "bytes */" + std::to_string(size));
    serveError(response, 416, "invalid range: failed to overlap");
    return;
  } else if (ranges.error == RangeError::invalid) {
    serveError(response, 416, "invalid range");
    return;
  }
  // More bytes than the file holds means overlapping ranges: a confused client or an attack.
  if (rangesExceed(ranges.ranges, size)) ranges.ranges.clear();
  if (ranges.ranges.size() > 1 && rangesExceed(ranges.ranges, kMultipartLimit)) ranges.ranges.clear();

  if (ranges.ranges.size() > 1) {
    const std::string boundary = randomBoundary();
    auto body = multipartBody(file.fd.get(), ranges.ranges, type, size, boundary);
    if (!body) {
      serveError(response, 500, "500 Internal Server Error");
      return;
    }
    response.status = 206;
    response.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    response.body = std::move(*body);
  } else if (ranges.ranges.size() == 1) {
    const ByteRange range = ranges.ranges.front();
    response.status = 206;
    response.headers.set("Content-Range", range.contentRange(size));
    sendSpan(response, std::move(file.fd), range.start, range.length);
  } else {
    response.status = 200;
    sendSpan(response, std::move(file.fd), 0, size);
  }
  response.headers.set("Accept-Ranges", "bytes");
}

// ---- Directories.

struct DirectoryEntry {
  std::string name;
  bool isDirectory = false;
};

// Decides whether a symbolic link in a listing is shown, and whether it shows as a directory;
// nullopt hides it. The name is the link's, within the directory being listed.
using LinkCheck = std::function<std::optional<bool>(std::string_view name)>;

// Takes ownership of `fd`. Without `checkLink` a link is listed as a file, its target unread.
base::Result<std::vector<DirectoryEntry>> readDirectory(int fd, const LinkCheck& checkLink) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    const std::error_code error = lastError();
    ::close(fd);
    return base::failure(base::lowerFirst(error.message()));
  }
  std::vector<DirectoryEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return base::failure(base::lowerFirst(lastError().message()));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    bool isLink = entry->d_type == DT_LNK;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      const bool known = ::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0;
      isDirectory = known && S_ISDIR(info.st_mode);
      isLink = known && S_ISLNK(info.st_mode);
    }
    if (isLink && checkLink) {
      const std::optional<bool> linkedDirectory = checkLink(name);
      if (!linkedDirectory) continue;
      isDirectory = *linkedDirectory;
    }
    entries.push_back({std::string(name), isDirectory});
  }
  std::ranges::sort(entries, {}, &DirectoryEntry::name);
  return entries;
}

std::string listingPage(const std::vector<DirectoryEntry>& entries) {
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const DirectoryEntry& entry : entries) {
    const std::string shown = entry.isDirectory ? entry.name + "/" : entry.name;
    page += "<a href=\"" + relativeHref(shown) + "\">" + base::escapeHtml(shown) + "</a>\n";
  }
  page += "</pre>\n";
  return page;
}

void serveListing(const HttpRequest& request, HttpResponse& response, OpenedFile directory,
                  const LinkCheck& checkLink) {
  const std::optional<std::time_t> modified = modificationTime(directory.info);
  if (checkIfModifiedSince(request, modified) == Condition::fails) {
    if (modified) response.headers.set("Last-Modified", formatHttpDate(*modified));
    writeNotModified(response);
    return;
  }
  auto entries = readDirectory(directory.fd.release(), checkLink);
  if (!entries) {
    writeError(response, 500, "Error reading directory");
    return;
  }
  if (modified) response.headers.set("Last-Modified", formatHttpDate(*modified));
  response.status = 200;
  response.headers.set("Content-Type", std::string(kHtml));
  response.body = listingPage(*entries);
}

// A directory within a served tree: the tree's root and the directory's path below it ("." for
// the root itself).
struct TreeDirectory {
  int rootFd = -1;
  std::string path;
};

// `tree` confines the index page and the listing's links to a served tree; without it the
// directory is taken as it is.
void serveDirectory(const HttpRequest& request, HttpResponse& response, OpenedFile directory,
                    const TreeDirectory* tree = nullptr) {
  if (!request.path.ends_with('/')) {
    localRedirect(request, response, relativeHref(baseName(request.path) + "/"));
    return;
  }
  const std::string indexName(kIndexPage.substr(1));
  auto index = tree ? openBeneath(tree->rootFd, tree->path + "/" + indexName) : openFile(directory.fd.get(), indexName);
  if (index && S_ISREG(index->info.st_mode)) {
    serveContent(request, response, std::move(*index), kIndexPage);
    return;
  }
  LinkCheck checkLink;
  if (tree) {
    checkLink = [tree](std::string_view name) -> std::optional<bool> {
      auto target = openBeneath(tree->rootFd, tree->path + "/" + std::string(name), O_PATH | O_CLOEXEC);
      if (!target) return std::nullopt;
      return S_ISDIR(target->info.st_mode);
    };
  }
  serveListing(request, response, std::move(directory), checkLink);
}

bool redirectedToDirectory(const HttpRequest& request, HttpResponse& response) {
  if (!request.path.ends_with(kIndexPage)) return false;
  localRedirect(request, response, "./");
  return true;
}

}  // namespace

void serveFile(const HttpRequest& request, HttpResponse& response, const std::string& filePath) {
  if (redirectedToDirectory(request, response)) return;
  auto opened = openFile(AT_FDCWD, filePath);
  if (!opened) {
    writeOpenError(response, opened.error());
    return;
  }
  if (S_ISDIR(opened->info.st_mode)) {
    serveDirectory(request, response, std::move(*opened));
  } else if (!S_ISREG(opened->info.st_mode)) {
    writeNotFound(response);
  } else {
    serveContent(request, response, std::move(*opened), filePath);
  }
}

void serveTree(const HttpRequest& request, std::string_view relativePath, HttpResponse& response,
               const std::string& root) {
  std::string requested(relativePath);
  if (!requested.starts_with('/')) requested.insert(0, "/");
  const std::string name = resolveDotSegments(requested);
  if (redirectedToDirectory(request, response)) return;

  const std::string rootPath = root.empty() ? "." : root;
  const base::UniqueFd rootFd(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!rootFd.valid()) {
    writeOpenError(response, lastError());
    return;
  }
  const TreeDirectory tree{rootFd.get(), name == "/" ? "." : name.substr(1)};
  auto opened = openBeneath(rootFd.get(), tree.path);
  if (!opened) {
    writeOpenError(response, opened.error());
    return;
  }
  if (S_ISDIR(opened->info.st_mode)) {
    serveDirectory(request, response, std::move(*opened), &tree);
    return;
  }
  if (!S_ISREG(opened->info.st_mode)) {
    writeNotFound(response);
    return;
  }
  if (request.path.ends_with('/')) {
    std::string base = baseName(request.path);
    if (base == "/" || base == ".") base.clear();
    localRedirect(request, response, "../" + escapePath(base));
    return;
  }
  serveContent(request, response, std::move(*opened), name);
}

}  // namespace palaverly::net
