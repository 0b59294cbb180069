/*
 * Converts URL paths and query values between escaped and plain form, and normalises paths as text
 * without touching the file system. One decoder serves both paths and queries, which differ only
 * in whether "+" means a blank. The functions share no state, so they need no order of calls, but
 * decoding and escaping each belong once on a value's way.
 */
#include "net/url_codec.hpp"

#include <utility>
#include <vector>

#include "base/ascii.hpp"

namespace palaverly::net {
namespace {

bool isAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What a path keeps unescaped: unreserved bytes and the sub-delims $ & + , ; = with / : @. The
// other sub-delims (! ' ( ) *) are escaped.
bool keptInPath(char c) {
  if (isAlphanumeric(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Decodes in one pass: "%2541" gives "%41", not "A". "a%2Fb+c" gives "a/b+c" for a path and "a/b
// c" for a query. One bad escape fails the whole text.
base::Result<std::string> unescape(std::string_view escaped, bool plusIsBlank) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c == '%') {
      const auto byte = base::percentEscapeAt(escaped, i);
      // The substr stops at the end of the text, so a cut-off escape such as a final "%4" is
      // quoted as it stands.
      if (!byte) return base::failure("invalid URL escape \"" + std::string(escaped.substr(i, 3)) + "\"");
      out.push_back(*byte);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> decodePath(std::string_view escaped) { return unescape(escaped, false); }

// Takes plain text: "%" is itself escaped, so "50%" becomes "50%25" and an escaped path would be
// escaped twice. Slashes are kept, so a whole path can be passed at once.
std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (keptInPath(c)) {
      out.push_back(c);
    } else {
      base::appendPercentEscape(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Meant for text that is already a URL: "%", "?" and "&" pass unchanged, while "é" in UTF-8
// becomes "%c3%a9".
std::string escapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      base::appendPercentEscape(out, byte, base::HexDigits::lower);
    }
  }
  return out;
}

base::Result<std::string> decodeQueryComponent(std::string_view escaped) { return unescape(escaped, true); }

// For "a=1&b&a=2", "a" gives "1" and "b" gives an empty string, while an absent name gives
// nullopt. A piece that cannot be decoded is skipped and the search goes on. Names are compared
// after decoding.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // A ";" separator is refused outright rather than read as "&".
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates, so "k=a=b" has the value "a=b".
    std::size_t eq = piece.find('=');
    auto key = decodeQueryComponent(piece.substr(0, eq));
    if (!key) continue;
    auto value = decodeQueryComponent(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!value) continue;
    if (*key == name) return std::move(*value);
  }
  return std::nullopt;
}

// "/a/./b//../c" gives "/a/c": empty and "." segments are skipped, and ".." removes the last one
// kept, or nothing at the top. The result starts with "/" and ends with one only when it is the
// root.
std::string resolveDotSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  if (segments.empty()) return "/";
  std::string out;
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string cleaned = resolveDotSegments(path);
  // Restores the final slash that resolving drops, because it tells a subtree from a single path:
  // "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
  if (path.ends_with('/') && cleaned != "/") cleaned += '/';
  return cleaned;
}

// "/a/b//" gives "b". The result usually points into the argument, so it must not outlive that
// text.
std::string_view lastPathElement(std::string_view path) {
  if (path.empty()) return path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace palaverly::net
