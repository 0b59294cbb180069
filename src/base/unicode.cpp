/*
 * Reads UTF-8 one code point at a time through decodeRune, and builds validation, repair, case
 * mapping, case folding and trimming on that. The loops share one shape: ASCII bytes are skipped
 * or handled directly, and only the others are decoded, where a size of 1 marks an invalid byte.
 * Lower-casing and simple folding both run through mapRunes, with an ICU call for each non-ASCII
 * code point. Full folding looks code points up in a table filled from ICU on first use and
 * constant afterwards, and asks ICU directly only from U+20000 on.
 */
#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/ascii.hpp"

namespace palaverly::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isAscii(unsigned char c) { return c < 0x80; }

// The same ASCII characters that Unicode counts as white space, so trimSpace gets isSpace's answer
// for them without calling ICU.
bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The code point that ends `text`, read back the way decodeRune reads forward.
DecodedRune lastRune(std::string_view text) {
  // `text` must not be empty, or `end - 1` wraps around. A sequence has at most four bytes, so the
  // search for its lead byte goes no further back than that.
  const std::size_t end = text.size();
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > limit && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const DecodedRune rune = decodeRune(text.substr(start));
  // The sequence found must end exactly where the text does; otherwise the last byte is a stray
  // one and counts alone. For C3 A9 80 the search stops at C3, which decodes to two bytes of the
  // three, so only the 80 is taken, as U+FFFD.
  if (start + rune.size != end) return {0xFFFD, 1};
  return rune;
}

bool isSpace(char32_t rune) { return u_isUWhiteSpace(static_cast<UChar32>(rune)); }

// Maps every code point of `text`; the leading run the mapping keeps is copied in one go.
template <typename AsciiMap, typename RuneMap>
std::string mapRunes(std::string_view text, AsciiMap asciiMap, RuneMap runeMap) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Stops at the first byte that needs work: for "abCdé" with asciiLower, "ab" is copied as it
    // stands, "Cd" is mapped in place below, and "é" is decoded.
    if (!isAscii(c) || asciiMap(c) != c) break;
    ++i;
  }
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, i));
  while (i < text.size()) {
    if (isAscii(static_cast<unsigned char>(text[i]))) {
      const std::size_t runEnd = skipAscii(text, i);
      const std::size_t at = out.size();
      out.append(text.substr(i, runEnd - i));
      // Mapping in place relies on asciiMap turning one ASCII byte into one ASCII byte.
      for (std::size_t k = at; k < out.size(); ++k)
        out[k] = static_cast<char>(asciiMap(static_cast<unsigned char>(out[k])));
      i = runEnd;
      continue;
    }
    const DecodedRune rune = decodeRune(text.substr(i));
    // The mapped code point may need fewer or more bytes than the one read: the Kelvin sign takes
    // three, its lower case "k" one. An invalid byte reaches runeMap as U+FFFD.
    appendUtf8(out, runeMap(rune.rune));
    i += rune.size;
  }
  return out;
}

unsigned char asciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

}  // namespace

void appendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (rune >> 6)),
                          static_cast<char>(0x80 | (rune & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    // Tested before the three-byte case, which would otherwise encode surrogates, since they lie
    // below 0x10000.
    out.append(kReplacement);
  } else if (rune < 0x10000) {
    // U+20AC gives E2 82 AC: its top four bits, then two groups of six.
    const char bytes[] = {static_cast<char>(0xE0 | (rune >> 12)),
                          static_cast<char>(0x80 | ((rune >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (rune & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (rune >> 18)),
                          static_cast<char>(0x80 | ((rune >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((rune >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (rune & 0x3F))};
    out.append(bytes, sizeof bytes);
  }
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = skipAscii(text, 0);
  while (i < text.size()) {
    const DecodedRune rune = decodeRune(text.substr(i));
    // The size decides, not the rune: a U+FFFD really present in the text is read as three bytes
    // and is valid.
    if (rune.size == 1) return false;  // skipAscii stopped at a non-ASCII byte
    i = skipAscii(text, i + rune.size);
  }
  return true;
}

void appendValidUtf8(std::string& out, std::string_view text) {
  // Valid bytes from here up to `i` are still to be copied, so text without an invalid byte is
  // appended in one piece. For "a\xFFb", "a" and the replacement go out at the bad byte, and "b"
  // after the loop.
  std::size_t runStart = 0;
  std::size_t i = skipAscii(text, 0);
  while (i < text.size()) {
    const DecodedRune rune = decodeRune(text.substr(i));
    if (rune.size == 1) {  // non-ASCII, so an invalid byte
      out.append(text.substr(runStart, i - runStart));
      out.append(kReplacement);
      runStart = i + 1;
    }
    i = skipAscii(text, i + rune.size);
  }
  out.append(text.substr(runStart));
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendValidUtf8(out, text);
  return out;
}

std::string toLower(std::string_view text) {
  return mapRunes(text, asciiLower, [](char32_t rune) {
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(rune)));
  });
}

std::string foldCase(std::string_view text) {
  // Differs from toLower where lower-case letters have variants: "ς" stays under toLower but
  // becomes "σ" here, so both sigmas compare equal.
  return mapRunes(text, asciiLower, [](char32_t rune) {
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(rune), U_FOLD_CASE_DEFAULT));
  });
}

namespace {

// ICU's full folding of one code point, as UTF-8; `out` left empty when ICU cannot fold.
void foldRuneWithIcu(std::string& out, char32_t rune) {
  // Opened once, on the first call, and kept for the life of the process.
  static UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  }();
  std::string utf8;
  appendUtf8(utf8, rune);
  out.clear();
  if (map == nullptr) return;
  char folded[32];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = ucasemap_utf8FoldCase(map, folded, sizeof folded, utf8.data(),
                                               static_cast<int32_t>(utf8.size()), &status);
  // A folding too long for the buffer is an ICU failure too, and leaves `out` empty like any
  // other.
  if (U_SUCCESS(status)) out.assign(folded, static_cast<std::size_t>(length));
}

// Full case folding has no context: a text folds code point by code point. So ICU's folding of
// every code point that has cased letters around it (all below U+20000) is taken once, and a
// text is then folded by table, several times faster than a call into ICU per text: it matters
// to a search that folds millions of lines.
class FoldTable {
 public:
  static constexpr char32_t kRunes = 0x20000;

  FoldTable() : entries_(kRunes, kUnchanged) {
    std::string folded;
    std::string original;
    for (char32_t rune = 0x80; rune < kRunes; ++rune) {
      // Surrogates have no UTF-8 form, and decodeRune never returns one, so their entries stay
      // unchanged.
      if (rune >= 0xD800 && rune <= 0xDFFF) continue;
      foldRuneWithIcu(folded, rune);
      original.clear();
      appendUtf8(original, rune);
      if (folded.empty() || folded == original) continue;
      const bool ascii = std::any_of(folded.begin(), folded.end(), [](char c) { return isAscii(static_cast<unsigned char>(c)); });
      // The low four bits hold the length, enough for the three code points a full folding can
      // have at most. "ss" at pool offset 62 is stored as 62 << 5 | 0x10 | 2, which is 2002.
      entries_[rune] = static_cast<std::uint32_t>(pool_.size() << 5 | (ascii ? kToAscii : 0) | folded.size());
      pool_ += folded;
    }
  }

  // The folding of a code point below kRunes; nullopt when it folds to itself.
  std::optional<std::string_view> find(char32_t rune) const {
    // The index is not checked, so callers compare with kRunes first. ASCII was never entered in
    // the table: "A" would come back as unchanged, and callers must lower it themselves.
    const std::uint32_t entry = entries_[rune];
    if (entry == kUnchanged) return std::nullopt;
    return std::string_view(pool_).substr(entry >> 5, entry & 0xF);
  }

  // Whether a code point below kRunes folds to something with an ASCII character in it.
  bool foldsToAscii(char32_t rune) const {
    const std::uint32_t entry = entries_[rune];
    return entry != kUnchanged && (entry & kToAscii) != 0;
  }

 private:
  static constexpr std::uint32_t kUnchanged = 0xFFFFFFFF;
  static constexpr std::uint32_t kToAscii = 0x10;
  std::vector<std::uint32_t> entries_;  // offset into pool_ << 5 | kToAscii if so | length
  std::string pool_;
};

const FoldTable& foldTable() {
  // Initialised once even when several threads arrive together; after that it is only read, so no
  // lock is needed.
  static const FoldTable table;
  return table;
}

}  // namespace

void foldCaseFullInto(std::string& out, std::string_view text) {
  const FoldTable& table = foldTable();
  // `text` must not view `out`, whose contents are dropped here before `text` is read.
  out.clear();
  // Only a starting size, as folding can lengthen text: U+0390 takes two bytes and folds to six.
  out.reserve(text.size() + 8);
  std::string beyond;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t runEnd = skipAscii(text, i);
    const std::size_t at = out.size();
    out.append(text.substr(i, runEnd - i));
    for (std::size_t k = at; k < out.size(); ++k) out[k] = static_cast<char>(asciiLower(static_cast<unsigned char>(out[k])));
    i = runEnd;
    if (i == text.size()) break;
    const DecodedRune rune = decodeRune(text.substr(i));
    const std::string_view original = text.substr(i, rune.size);
    i += rune.size;
    if (rune.size == 1) {
      out += kReplacement;  // an invalid byte
    } else if (rune.rune < FoldTable::kRunes) {
      // `original` views the input, so a code point that folds to itself is copied without being
      // encoded again.
      out += table.find(rune.rune).value_or(original);
    } else {
      foldRuneWithIcu(beyond, rune.rune);
      out += beyond.empty() ? original : std::string_view(beyond);
    }
  }
}

bool foldsIntoAscii(std::string_view text) {
  const FoldTable& table = foldTable();
  std::string beyond;
  // ASCII already in the text is skipped and never counts; only what other characters fold to can
  // make the answer true.
  for (std::size_t i = skipAscii(text, 0); i < text.size(); i = skipAscii(text, i)) {
    const DecodedRune rune = decodeRune(text.substr(i));
    i += rune.size;
    if (rune.size == 1) continue;  // an invalid byte, U+FFFD
    if (rune.rune < FoldTable::kRunes) {
      if (table.foldsToAscii(rune.rune)) return true;
      continue;
    }
    foldRuneWithIcu(beyond, rune.rune);
    // When ICU cannot fold, `beyond` is empty and nothing matches, in line with foldCaseFullInto,
    // which then keeps the original character.
    if (std::any_of(beyond.begin(), beyond.end(), [](char c) { return isAscii(static_cast<unsigned char>(c)); })) {
      return true;
    }
  }
  return false;
}

std::string foldCaseFull(std::string_view text) {
  std::string out;
  foldCaseFullInto(out, text);
  return out;
}

std::string_view trimSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto c = static_cast<unsigned char>(text[start]);
    if (isAscii(c)) {
      if (!isAsciiSpace(c)) break;
      ++start;
      continue;
    }
    const DecodedRune rune = decodeRune(text.substr(start));
    // An invalid byte reads as U+FFFD, which is not white space, so trimming stops there.
    if (!isSpace(rune.rune)) break;
    start += rune.size;
  }
  std::size_t end = text.size();
  while (end > start) {
    const auto c = static_cast<unsigned char>(text[end - 1]);
    if (isAscii(c)) {
      if (!isAsciiSpace(c)) break;
      --end;
      continue;
    }
    // Only the part from `start` on is passed, so reading backwards cannot reach into what was
    // trimmed in front; the loop condition keeps it from being empty.
    const DecodedRune rune = lastRune(text.substr(start, end - start));
    if (!isSpace(rune.rune)) break;
    end -= rune.size;
  }
  // A view into the caller's text, valid only as long as that is; text of nothing but white space
  // gives an empty one.
  return text.substr(start, end - start);
}

}  // namespace palaverly::base
