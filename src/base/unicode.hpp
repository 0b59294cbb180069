#pragma once
// Unicode helpers on UTF-8 text. Invalid bytes are read as U+FFFD, one per byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace palaverly::base {

// Replaces every byte that does not begin a valid UTF-8 sequence by U+FFFD.
std::string toValidUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);
// toValidUtf8 appending to `out`, for callers that build a larger text.
void appendValidUtf8(std::string& out, std::string_view text);

// Unicode lower-case mapping, code point by code point.
std::string toLower(std::string_view text);
// Unicode simple case folding, code point by code point.
std::string foldCase(std::string_view text);
// Unicode full case folding, ICU's default (no Turkic special case): "ß" becomes "ss", "İ" "i̇",
// "ς" "σ", while "ı" stays. An invalid byte becomes U+FFFD. Into `out`, replacing what it held,
// so that a caller folding many texts reuses one buffer. The first call takes ICU's folding of
// every code point once (about 10 ms).
void foldCaseFullInto(std::string& out, std::string_view text);
std::string foldCaseFull(std::string_view text);
// Whether a character of `text` beyond ASCII folds to something with ASCII in it: "ſ" to "s",
// the Kelvin sign to "k", "ß" to "ss", "ﬁ" to "fi", "İ" to "i" and a dot. When none does, the
// ASCII of the folded text is that of the text, in ASCII lower case, in the same runs.
bool foldsIntoAscii(std::string_view text);
// Removes white space, as Unicode defines it, from both ends.
std::string_view trimSpace(std::string_view text);

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes read: 1 for an invalid byte, 0 only for empty text
};

// The code point at the start of `text`. Overlong forms, encoded surrogates, code points
// above U+10FFFF and truncated sequences are invalid: U+FFFD, and only one byte is read.
// Inline because the JSON writer calls it for every non-ASCII character it sends.
inline DecodedRune decodeRune(std::string_view text) {
  constexpr DecodedRune invalid{0xFFFD, 1};
  if (text.empty()) return {0xFFFD, 0};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continues = [&](std::size_t i, unsigned char low, unsigned char high) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xC2 || lead > 0xF4) return invalid;
  if (lead < 0xE0) {
    if (!continues(1, 0x80, 0xBF)) return invalid;
    return {char32_t(lead & 0x1F) << 6 | char32_t(byte(1) & 0x3F), 2};
  }
  if (lead < 0xF0) {
    // E0 would be overlong below A0; ED above 9F would encode a surrogate.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    if (!continues(1, low, high) || !continues(2, 0x80, 0xBF)) return invalid;
    return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 |
                char32_t(byte(2) & 0x3F),
            3};
  }
  // F0 would be overlong below 90; F4 above 8F would pass U+10FFFF.
  const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
  if (!continues(1, low, high) || !continues(2, 0x80, 0xBF) || !continues(3, 0x80, 0xBF))
    return invalid;
  return {char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 |
              char32_t(byte(2) & 0x3F) << 6 | char32_t(byte(3) & 0x3F),
          4};
}

// Appends the UTF-8 form of a code point; surrogates and values above U+10FFFF as U+FFFD.
void appendUtf8(std::string& out, char32_t rune);

}  // namespace palaverly::base
