/*
 * Answers requests from the file system, either for one fixed file or for a path below a root
 * directory. The target is opened first, and its kind, size and time are read from the open
 * descriptor, so they belong to the very file that is sent. A regular file passes through
 * preconditions, content type and ranges, in that order, and leaves as a span of its descriptor or
 * as a multipart body. A directory gives its index page or else a listing. Within a tree, the
 * opens below the root go through openBeneath, including those for the index page and the
 * listing's links.
 */
#include "net/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/unique_fd.hpp"
#include "net/byte_ranges.hpp"
#include "net/directory_listing.hpp"
#include "net/http_date.hpp"
#include "net/mime_types.hpp"
#include "net/multipart_byteranges.hpp"
#include "net/request_preconditions.hpp"
#include "net/safe_open.hpp"
#include "net/url_codec.hpp"

namespace palaverly::net {
namespace {

constexpr std::string_view kIndexPage = "/index.html";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Several ranges are answered from memory; beyond this the whole file is cheaper to send.
constexpr std::uint64_t kMultipartLimit = 16 * 1024 * 1024;

void writeOpenError(HttpResponse& response, const std::error_code& error) {
  // Both openers report errno values in the generic category, so they compare directly with the
  // constants. The ENOENT they give for a path holding a null byte ends as a 404 here.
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

// The last element of a slash-separated path, trailing slashes ignored ("." for "", "/" for "/").
std::string baseName(std::string_view path) { return path.empty() ? "." : std::string(lastPathElement(path)); }

// The location is relative, so the client resolves it against the URL it asked for, and it stays
// right when a route prefix was stripped from the request. It must arrive escaped, since nothing
// is escaped here.
void localRedirect(const HttpRequest& request, HttpResponse& response, std::string location) {
  if (!request.rawQuery.empty()) {
    location += '?';
    location += request.rawQuery;
  }
  response.status = 301;
  response.headers.set("Location", std::move(location));
}

// Drops the fields that describe a body, since a 304 has none. Last-Modified is left in place.
void writeNotModified(HttpResponse& response) {
  response.headers.erase("Content-Type");
  response.headers.erase("Content-Length");
  response.headers.erase("Content-Encoding");
  response.status = 304;
  response.body.clear();
}

std::string sniffedType(int fd, std::uint64_t size) {
  std::string head;
  head.resize(kSniffLength);
  ssize_t got;
  do {
    // Reading at an explicit offset leaves the descriptor's own position alone. A failed read
    // counts as an empty sample, not as an error of the request.
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return std::string(sniffContentType(head, size > head.size()));
}

// Hands the descriptor to the response in blocking mode again: the connection reads it with
// plain pread calls, which must not fail with EAGAIN.
void sendSpan(HttpResponse& response, base::UniqueFd fd, std::uint64_t offset, std::uint64_t length) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // A failed F_GETFL gives -1, and clearing one bit of that would ask for nearly every flag, so
  // the flags are then left alone.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // After release nothing here closes the descriptor; it belongs to the response.
  response.setFile(fd.release(), offset, length);
}

void serveContent(const HttpRequest& request, HttpResponse& response, OpenedFile file, std::string_view name) {
  const std::optional<std::time_t> modified = modificationTime(file.info);
  // Set before the preconditions are checked, so that a 304 or a 412 carries it too.
  if (modified) response.headers.set("Last-Modified", formatHttpDate(*modified));
  switch (checkPreconditions(request, modified)) {
    case Verdict::notModified: writeNotModified(response); return;
    case Verdict::preconditionFailed: response.status = 412; return;
    case Verdict::proceed: break;
  }
  // Ranges matter only once the preconditions have passed: a 304 or a 412 takes precedence over a
  // 206.
  const std::string_view rangeHeader = rangeToHonour(request, modified);
  const auto size = static_cast<std::uint64_t>(file.info.st_size);

  std::string type;
  // A type set before the call wins over the extension, and the file's bytes are read only when
  // the extension is unknown. The value is kept in `type` because the multipart body needs it as
  // well.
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
  // One range is streamed from the file and needs no such cap. Ten ranges of 2 MiB come to 20 MiB,
  // so the list is emptied and the whole file goes out with a 200.
  if (ranges.ranges.size() > 1 && rangesExceed(ranges.ranges, kMultipartLimit)) ranges.ranges.clear();

  if (ranges.ranges.size() > 1) {
    const std::string boundary = randomBoundary();
    auto body = multipartBody(file.fd.get(), ranges.ranges, type, size, boundary);
    if (!body) {
      serveError(response, 500, "500 Internal Server Error");
      return;
    }
    response.status = 206;
    // Replaces the file's own type, which was handed to multipartBody above.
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
  // Reached only by the 200 and 206 answers; the error paths have returned before.
  response.headers.set("Accept-Ranges", "bytes");
}

// Of the preconditions only If-Modified-Since is checked, and before the directory is read, so a
// 304 costs no listing.
void serveListing(const HttpRequest& request, HttpResponse& response, OpenedFile directory,
                  const LinkCheck& checkLink) {
  const std::optional<std::time_t> modified = modificationTime(directory.info);
  if (checkIfModifiedSince(request, modified) == Condition::fails) {
    if (modified) response.headers.set("Last-Modified", formatHttpDate(*modified));
    writeNotModified(response);
    return;
  }
  // The reader takes over the descriptor, so `directory.fd` must not be used after this.
  auto entries = readDirectory(directory.fd.release(), checkLink);
  if (!entries) {
    writeError(response, 500, "Error reading directory");
    return;
  }
  // Set only after the directory was read, so that the error answer above carries no time.
  if (modified) response.headers.set("Last-Modified", formatHttpDate(*modified));
  response.status = 200;
  response.headers.set("Content-Type", std::string(kHtml));
  response.body = listingPage(*entries);
}

// A directory within a served tree: the tree's root and the directory's path below it ("." for
// the root itself).
struct TreeDirectory {
  // Borrowed, not owned: the descriptor must stay open as long as this struct is used.
  int rootFd = -1;
  std::string path;
};

// `tree` confines the index page and the listing's links to a served tree; without it the
// directory is taken as it is.
void serveDirectory(const HttpRequest& request, HttpResponse& response, OpenedFile directory,
                    const TreeDirectory* tree = nullptr) {
  // Without the final slash, a client at "/files/docs" would resolve the link "a.txt" to
  // "/files/a.txt". Redirecting to "docs/" makes relative links start inside the directory.
  if (!request.path.ends_with('/')) {
    localRedirect(request, response, relativeHref(baseName(request.path) + "/"));
    return;
  }
  // The leading slash serves the suffix test on request paths. It must go here, because openat
  // ignores its directory for an absolute path.
  const std::string indexName(kIndexPage.substr(1));
  // In a tree the index is opened from the root, not from the directory's descriptor. An index
  // that links to "../shared/page.html" thus works as long as it stays inside the root.
  auto index = tree ? openBeneath(tree->rootFd, tree->path + "/" + indexName) : openFile(directory.fd.get(), indexName);
  // An index that cannot be opened, or is not a regular file, leads to the listing instead.
  if (index && S_ISREG(index->info.st_mode)) {
    serveContent(request, response, std::move(*index), kIndexPage);
    return;
  }
  LinkCheck checkLink;
  if (tree) {
    checkLink = [tree](std::string_view name) -> std::optional<bool> {
      // O_PATH needs no read permission on the target, and fstat still tells its kind. Null means
      // that the name cannot be reached within the tree.
      auto target = openBeneath(tree->rootFd, tree->path + "/" + std::string(name), O_PATH | O_CLOEXEC);
      if (!target) return std::nullopt;
      return S_ISDIR(target->info.st_mode);
    };
  }
  serveListing(request, response, std::move(directory), checkLink);
}

// Gives an index page a single address: "/docs/index.html" is sent to "/docs/". No loop follows,
// because serveDirectory serves the page directly without coming back here.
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
  // Resolved as text before anything is opened: "a/../../b" becomes "/b", since a ".." at the top
  // is dropped. Symbolic links are left to openBeneath.
  const std::string name = resolveDotSegments(requested);
  if (redirectedToDirectory(request, response)) return;

  // An empty root means the working directory; open would fail on an empty path.
  const std::string rootPath = root.empty() ? "." : root;
  const base::UniqueFd rootFd(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!rootFd.valid()) {
    writeOpenError(response, lastError());
    return;
  }
  // The resolved name starts with "/", and openBeneath refuses absolute paths, so the slash is
  // cut: "/docs/a.txt" becomes "docs/a.txt". The root itself becomes ".", as an empty path cannot
  // be opened.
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
  // Resolving dropped the final slash, so "/docs/a.txt/" opens the file. The redirect "../a.txt"
  // leads from there to "/docs/a.txt".
  if (request.path.ends_with('/')) {
    std::string base = baseName(request.path);
    if (base == "/" || base == ".") base.clear();
    localRedirect(request, response, "../" + escapePath(base));
    return;
  }
  serveContent(request, response, std::move(*opened), name);
}

}  // namespace palaverly::net
