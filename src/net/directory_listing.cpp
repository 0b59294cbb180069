/*
 * Reads a directory into sorted entries and renders them as a page of links. readDirectory settles
 * for each entry whether it is a directory, asking the caller's check about symbolic links;
 * listingPage uses that flag for the trailing slash and builds each link with relativeHref.
 */
#include "net/directory_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/ascii.hpp"
#include "base/html_escape.hpp"
#include "net/safe_open.hpp"
#include "net/url_codec.hpp"

namespace palaverly::net {

base::Result<std::vector<DirectoryEntry>> readDirectory(int fd, const LinkCheck& checkLink) {
  // Once fdopendir succeeds, closedir closes fd too; only the failure path closes it by hand.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    // Taken before close, which may overwrite errno.
    const std::error_code error = lastError();
    ::close(fd);
    return base::failure(base::lowerFirst(error.message()));
  }
  std::vector<DirectoryEntry> entries;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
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
    // Some file systems leave the type unknown. The link itself is examined, not its target, so
    // checkLink still decides; if that fails, the entry is listed as a file.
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

std::string relativeHref(std::string_view path) {
  std::string href = escapePath(path);
  // "a:b/c" gets "./" in front; "a/b:c" does not, its colon being past the first slash.
  if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) href.insert(0, "./");
  return href;
}

}  // namespace palaverly::net
