#pragma once
// Content types of served files: a small built-in table by extension, and a text-or-binary
// guess from the first bytes when the extension is not in it.
#include <cstddef>
#include <string_view>

namespace palaverly::net {

// The bytes a content guess looks at.
inline constexpr std::size_t kSniffLength = 512;

// The type of the file name's extension (compared in lower case); empty when unknown.
std::string_view contentTypeByExtension(std::string_view fileName);

// "text/plain; charset=utf-8" when `head` is UTF-8 text, "application/octet-stream" otherwise.
// `truncated` says that the content goes on past `head`, so a character may be cut at its end.
std::string_view sniffContentType(std::string_view head, bool truncated);

}  // namespace palaverly::net
