#pragma once
// ASCII letter case and hex digits, for protocol texts: header names, schemes, tokens, %XX
// escapes. Their rules are ASCII's whatever the locale, and non-ASCII bytes pass unchanged.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace palaverly::base {

// Without a branch: the search lowers every byte of the log it scans with it.
constexpr char lowerAscii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return static_cast<char>(byte + (static_cast<unsigned>(byte - 'A') < 26u ? 32 : 0));
}

inline std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = lowerAscii(c);
  return lower;
}

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

constexpr bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// A system error's description inside a longer message: strerror and Asio write "No such
// file or directory", our messages read "open x: no such file or directory".
inline std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  return text;
}

// The first byte at or after `from` that is not ASCII, or text.size(); a word at a time, since
// almost all chat text is ASCII.
inline std::size_t skipAscii(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word & kHighBits) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

inline bool isAsciiOnly(std::string_view text) { return skipAscii(text, 0) == text.size(); }

// A control byte (below 0x20, or DEL), which no URL or header line may carry.
constexpr bool isAsciiControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

constexpr bool hasAsciiControl(std::string_view text) { return std::ranges::any_of(text, isAsciiControl); }

// The value of a hex digit of either case; none for any other byte. Callers classify bytes
// with it, so none is an answer, not a failure.
constexpr std::optional<std::uint8_t> hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// The byte that the escape "%XX" at `at` stands for; none when no complete escape is there.
constexpr std::optional<char> percentEscapeAt(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '%' || text.size() - at < 3) return std::nullopt;
  const auto high = hexDigitValue(text[at + 1]);
  const auto low = hexDigitValue(text[at + 2]);
  if (!high || !low) return std::nullopt;
  return static_cast<char>(*high * 16 + *low);
}

enum class HexDigits { upper, lower };

// Appends "%XX" for `byte`, with upper-case hex digits unless told otherwise.
inline void appendPercentEscape(std::string& out, unsigned char byte, HexDigits digits = HexDigits::upper) {
  const char* hex = digits == HexDigits::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back('%');
  out.push_back(hex[byte >> 4]);
  out.push_back(hex[byte & 0x0F]);
}

}  // namespace palaverly::base
