/*
 * Tells an image format by the first bytes of its content, and cuts the extension from a file
 * name.
 */
#include "base/image_types.hpp"

#include "base/ascii.hpp"

namespace palaverly::base {

bool hasImageSignature(std::string_view mediaType, std::string_view bytes) {
  using namespace std::string_view_literals;
  if (mediaType == "image/png") return bytes.starts_with("\x89PNG\r\n\x1A\n"sv);
  if (mediaType == "image/jpeg") return bytes.starts_with("\xFF\xD8\xFF"sv);
  if (mediaType == "image/gif") return bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv);
  // The length is checked before substr(8, 4), which throws on fewer than 8 bytes. Bytes 4 to 7
  // hold the RIFF size, which varies.
  if (mediaType == "image/webp") return bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv;
  return false;
}

std::string fileExtension(std::string_view fileName) {
  // "a.tar.GZ" gives ".gz"; "dir.d/file" gives nothing.
  for (std::size_t i = fileName.size(); i > 0; --i) {
    const char c = fileName[i - 1];
    if (c == '/') break;
    if (c == '.') return lowerAscii(fileName.substr(i - 1));
  }
  return {};
}

}  // namespace palaverly::base
