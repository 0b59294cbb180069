/*
 * Scans a file name backwards to its last dot: "a.tar.GZ" gives ".gz", "dir.d/file" gives nothing.
 */
#include "base/image_types.hpp"

#include "base/ascii.hpp"

namespace palaverly::base {

std::string fileExtension(std::string_view fileName) {
  for (std::size_t i = fileName.size(); i > 0; --i) {
    const char c = fileName[i - 1];
    if (c == '/') break;
    if (c == '.') return lowerAscii(fileName.substr(i - 1));
  }
  return {};
}

}  // namespace palaverly::base
