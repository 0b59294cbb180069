/*
 * Finds a content type in two independent ways: by looking up a file name's extension, or by
 * testing whether leading bytes are UTF-8 text. The lookup tries the shared image types first,
 * then scans a fixed table, and answers with an empty view when neither matches. The guess steps
 * through the bytes one encoded character at a time, and the first control byte or malformed
 * sequence settles it as binary. Neither way keeps state between calls.
 */
#include "net/mime_types.hpp"

#include <array>
#include <string>
#include <utility>

#include "base/image_types.hpp"

namespace palaverly::net {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// The image types of uploads come from base/image_types.hpp; these are the other files served.

constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kTypes = {{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
}};

// Control bytes that do not occur in text; tab, line feed, form feed, carriage return and
// escape do.
bool isBinaryControl(unsigned char c) {
  // Bytes from 0x7F up pass here, DEL included; those from 0x80 are left for readCharacter to
  // judge.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// cutShort is kept apart from invalid because a sample may end in the middle of a good character.
enum class Utf8 { valid, invalid, cutShort };

// Checks one encoded character at `at` and moves past it.
Utf8 readCharacter(std::string_view text, std::size_t& at) {
  // Needs `at` to be inside `text`. `at` moves only when the result is valid.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) {
    ++at;
    return Utf8::valid;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // Continuation bytes without a lead, 0xC0 and 0xC1 (overlong forms), and 0xF5 and above.
    return Utf8::invalid;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Bytes are judged in order before the end is reported: a final E2 82 is cutShort, but E2 41
    // is invalid.
    if (at + i >= text.size()) return Utf8::cutShort;
    const auto c = static_cast<unsigned char>(text[at + i]);
    if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return Utf8::invalid;
  }
  at += length;
  return Utf8::valid;
}

}  // namespace

std::string_view contentTypeByExtension(std::string_view fileName) {
  // The keys of kTypes are lower case and include the dot, so only an extension in that form
  // matches.
  const std::string extension = base::fileExtension(fileName);
  if (auto image = base::imageMediaType(extension)) return *image;
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return {};
}

std::string_view sniffContentType(std::string_view head, bool truncated) {
  std::size_t at = 0;
  while (at < head.size()) {
    // This must come before readCharacter, which accepts every byte below 0x80, NUL included.
    if (isBinaryControl(static_cast<unsigned char>(head[at]))) return kBinary;
    switch (readCharacter(head, at)) {
      case Utf8::valid: break;
      case Utf8::invalid: return kBinary;
      case Utf8::cutShort: return truncated ? kPlainText : kBinary;
    }
  }
  return kPlainText;
}

}  // namespace palaverly::net
