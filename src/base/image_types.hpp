#pragma once
// The image formats the chat takes as uploads and hands to agents, with their media types.
// One table, so that what may be uploaded, what is served as an image and what an agent is
// told it sees cannot drift apart.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace palaverly::base {

struct ImageType {
  std::string_view extension;  // lower case, dot included
  std::string_view mediaType;
};

inline constexpr std::array<ImageType, 5> kImageTypes = {{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
}};

// The media type of an image extension (lower case, dot included); none for any other.
constexpr std::optional<std::string_view> imageMediaType(std::string_view extension) {
  for (const ImageType& type : kImageTypes) {
    if (type.extension == extension) return type.mediaType;
  }
  return std::nullopt;
}

// True when `bytes` begin with the signature of the image format of `mediaType` (one of the
// table's): PNG's eight bytes, JPEG's start of image and first marker, GIF87a or GIF89a, or a
// RIFF container of WEBP.
bool hasImageSignature(std::string_view mediaType, std::string_view bytes);

// The extension of a file name, from its last dot, lower-cased and dot included; empty when
// it has none. In a path a dot before the last "/" names a directory and does not count.
std::string fileExtension(std::string_view fileName);

}  // namespace palaverly::base
