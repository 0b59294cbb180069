#pragma once
// Internal to src/net: the page that lists a directory of static files.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace palaverly::net {

struct DirectoryEntry {
  std::string name;
  bool isDirectory = false;
};

// Decides whether a symbolic link in a listing is shown, and whether it shows as a directory;
// nullopt hides it. The name is the link's, within the directory being listed.
using LinkCheck = std::function<std::optional<bool>(std::string_view name)>;

// The entries of the directory `fd` but "." and "..", sorted by name. Takes ownership of `fd`.
// Without `checkLink` a link is listed as a file, its target unread.
base::Result<std::vector<DirectoryEntry>> readDirectory(int fd, const LinkCheck& checkLink);

// The listing's HTML: a link to each entry, directories with a trailing slash.
std::string listingPage(const std::vector<DirectoryEntry>& entries);

// A relative reference to `path`; a colon in its first segment would otherwise read as a scheme.
std::string relativeHref(std::string_view path);

}  // namespace palaverly::net
