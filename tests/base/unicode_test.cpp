/*
 * Checks the UTF-8 and case helpers against tables of exact results. The first tests settle how
 * bytes are decoded and repaired, with one U+FFFD for each byte that begins no valid sequence, and
 * the case mapping and trimming tables then rely on the same rule for broken input. Simple
 * mappings turn one code point into one, while full folding may give several; the latter is also
 * compared with ICU over the whole code space. The inputs are built with appendUtf8 there, so a
 * fault in encoding would show up in that comparison as well.
 */
#include "base/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <string>

namespace palaverly::base {
namespace {

constexpr std::string_view kFFFD = "\uFFFD";

struct Utf8Case {
  std::string text;
  std::string valid;  // toValidUtf8(text)
};

// Builds an expected text: withReplacements("a", 3) is "a" followed by three U+FFFD, nine bytes in
// all.
std::string withReplacements(std::string prefix, int count, std::string suffix = "") {
  for (int i = 0; i < count; ++i) prefix += kFFFD;
  return prefix + suffix;
}

TEST(ValidUtf8, OneReplacementPerByteThatBeginsNoSequence) {
  // After an invalid byte, decoding starts again at the very next one, so F0 8F BF BF costs four
  // replacements, while in C3 C3 A9 only the first byte is lost. The row from U+0080 to U+10FFFF
  // holds the first and last code points of each encoded length and both neighbours of the
  // surrogates. The rows with runs of digits put the bad byte behind stretches of ASCII of
  // different lengths.
  const Utf8Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      {"\u00E9\u20AC\U0001F600", "\u00E9\u20AC\U0001F600"},
      {"\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF",
       "\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF"},
      {"\x80", withReplacements("", 1)},
      {"\xBF\xBF", withReplacements("", 2)},
      {"\xC0\x80", withReplacements("", 2)},          // overlong NUL
      {"\xC1\xBF", withReplacements("", 2)},          // overlong
      {"\xE0\x9F\xBF", withReplacements("", 3)},      // overlong
      {"\xED\xA0\x80", withReplacements("", 3)},      // surrogate D800
      {"\xED\xBF\xBF", withReplacements("", 3)},      // surrogate DFFF
      {"\xF0\x8F\xBF\xBF", withReplacements("", 4)},  // overlong
      {"\xF4\x90\x80\x80", withReplacements("", 4)},  // above U+10FFFF
      {"\xF5\x80\x80\x80", withReplacements("", 4)},
      {"\xFE\xFF", withReplacements("", 2)},
      {"\xE2\x82" "A", withReplacements("", 2, "A")},  // truncated, then ASCII
      {"a\xF0\x9F\x98", withReplacements("a", 3)},      // truncated at the end
      {"\xC3" "\xC3\xA9", withReplacements("", 1, "\u00E9")},
      {"0123456789abcdef\xFF", withReplacements("0123456789abcdef", 1)},
      {"01234567\xFF" "89abcdefgh", withReplacements("01234567", 1, "89abcdefgh")},
      {"\u00E9" "0123456789\x80" "x", withReplacements("\u00E9" "0123456789", 1, "x")},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(toValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
    // A text is valid exactly when the repair leaves it unchanged, because a replaced byte always
    // becomes three others.
    EXPECT_EQ(isValidUtf8(c.text), c.text == c.valid) << testing::PrintToString(c.text);
    // Starts non-empty to show that the function appends and keeps what the string held.
    std::string appended = "x";
    appendValidUtf8(appended, c.text);
    EXPECT_EQ(appended, "x" + c.valid);
  }
}

TEST(DecodeRune, ReadsOneCodePointOrOneByte) {
  // The size tells the cases of U+FFFD apart: 3 for the character really encoded in the text, 1
  // for an invalid byte, 0 for an empty text. A loop that advances by the size must therefore
  // check for the end itself.
  const std::tuple<std::string, char32_t, std::size_t> cases[] = {
      {"A", U'A', 1},
      {"\u00E9x", 0xE9, 2},
      {"\u20AC", 0x20AC, 3},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xE2\x82", 0xFFFD, 1},
      {"\xED\xA0\x80", 0xFFFD, 1},
      {"", 0xFFFD, 0},
  };
  for (const auto& [text, rune, size] : cases) {
    const DecodedRune got = decodeRune(text);
    EXPECT_EQ(got.rune, rune) << testing::PrintToString(text);
    EXPECT_EQ(got.size, size) << testing::PrintToString(text);
  }
}

TEST(AppendUtf8, EncodesAndReplacesWhatCannotBeEncoded) {
  // The values sit on both sides of each change in length, 0x7FF taking two bytes and 0x800 three.
  // Surrogates and values above 0x10FFFF have no encoding and come out as U+FFFD.
  const std::pair<char32_t, std::string> cases[] = {
      {U'A', "A"},          {0x7FF, "\u07FF"},     {0x800, "\u0800"},
      {0xFFFF, "\uFFFF"},   {0x10000, "\U00010000"}, {0x10FFFF, "\U0010FFFF"},
      {0xD800, "\uFFFD"},   {0xDFFF, "\uFFFD"},     {0x110000, "\uFFFD"},
  };
  for (const auto& [rune, text] : cases) {
    std::string out;
    appendUtf8(out, rune);
    // The cast makes the value print in hex; C++20 deletes the output of a char32_t to a narrow
    // stream.
    EXPECT_EQ(out, text) << std::hex << static_cast<unsigned>(rune);
  }
}

struct MappingCase {
  std::string text;
  std::string lower;
  std::string folded;
};

TEST(CaseMapping, LowerAndFoldCodePointByCodePoint) {
  // The byte length can shrink or grow, so a result cannot be written over its input or into a
  // buffer of the same size. The lower case of sigma ignores its place in the word: a capital one
  // at the end gives U+03C3, not the final form U+03C2.
  const MappingCase cases[] = {
      {"", "", ""},
      {"already lower, 123!", "already lower, 123!", "already lower, 123!"},
      {"HeLLo WORLD", "hello world", "hello world"},
      {"\u00C0\u00C9\u00CE", "\u00E0\u00E9\u00EE", "\u00E0\u00E9\u00EE"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3", "\u03C3\u03B1\u03C3"},
      {"\u03C2", "\u03C2", "\u03C3"},  // final sigma: lower already, folds to sigma
      {"\u00B5", "\u00B5", "\u03BC"},  // micro sign folds to Greek mu
      {"\u017F", "\u017F", "s"},       // long s
      {"\u212A", "k", "k"},            // Kelvin sign, three bytes to one
      {"\u023A", "\u2C65", "\u2C65"},  // two bytes to three
      {"\u0130", "i", "\u0130"},       // dotted capital I: lower only
      {"\u1E9E", "\u00DF", "\u00DF"},
      {"\u00DF", "\u00DF", "\u00DF"},  // no full mappings: stays one code point
      {"\U00010400", "\U00010428", "\U00010428"},  // Deseret, four bytes
      {"A\xFF" "B\xE2\x82", withReplacements("a", 1, "b") + std::string(kFFFD) + std::string(kFFFD),
       withReplacements("a", 1, "b") + std::string(kFFFD) + std::string(kFFFD)},
      {"\u4E2D\u6587 MiXed", "\u4E2D\u6587 mixed", "\u4E2D\u6587 mixed"},
  };
  for (const MappingCase& c : cases) {
    EXPECT_EQ(toLower(c.text), c.lower) << testing::PrintToString(c.text);
    EXPECT_EQ(foldCase(c.text), c.folded) << testing::PrintToString(c.text);
  }
}

TEST(FullCaseFolding, FoldsToStringsWhereSimpleFoldingCannot) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"HeLLo, 123!", "hello, 123!"},
      {"Stra\u00DFe", "strasse"},
      {"STRA\u1E9EE", "strasse"},
      {"\u0130stanbul", "i\u0307stanbul"},
      {"\u0131I", "\u0131i"},  // dotless i stays itself
      {"\u039B\u039F\u0393\u039F\u03A3 \u03BB\u03BF\u03B3\u03BF\u03C2", "\u03BB\u03BF\u03B3\u03BF\u03C3 \u03BB\u03BF\u03B3\u03BF\u03C3"},
      {"\u212A\u017F", "ks"},
      {"\uFB03", "ffi"},
      {"\U00010400", "\U00010428"},
      {"a\xFF" "b\xE2\x82", "a\uFFFDb\uFFFD\uFFFD"},
      {"\u4E2D\U0001F642 MiX", "\u4E2D\U0001F642 mix"},
  };
  for (const auto& [text, folded] : cases) EXPECT_EQ(foldCaseFull(text), folded) << testing::PrintToString(text);
}

TEST(FullCaseFolding, TellsWhereCharactersBeyondAsciiFoldIntoIt) {
  // One ASCII character in the folding is enough: U+01F0 folds to "j" and a combining caron. Text
  // that was ASCII to begin with does not count, hence the false for "ASCII only" below.
  for (const char* text : {"\u017F", "x \u212A", "Stra\u00DFe", "\uFB01", "\u0130", "\u01F0"}) {
    EXPECT_TRUE(foldsIntoAscii(text)) << testing::PrintToString(text);
  }
  for (const char* text : {"", "ASCII only", "caf\u00C9", "\u03A3", "\u65E5", "\U0001F642", "\xFF", "\u0131"}) {
    EXPECT_FALSE(foldsIntoAscii(text)) << testing::PrintToString(text);
  }
}

// The folding goes by a table taken from ICU: it must give what ICU gives, for every code point.
TEST(FullCaseFolding, EveryCodePointFoldsAsIcuFoldsIt) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::string text;
  std::string folded;
  int mismatches = 0;
  // Gives up after ten mismatches, so that a broken table does not print a failure for every code
  // point.
  for (char32_t rune = 0; rune <= 0x10FFFF && mismatches < 10; ++rune) {
    // Surrogates cannot be encoded; appendUtf8 would turn each into U+FFFD, which the loop reaches
    // anyway.
    if (rune >= 0xD800 && rune <= 0xDFFF) continue;
    text.clear();
    appendUtf8(text, rune);
    text += "Ab";  // and what follows it is folded on its own
    char icu[64];
    // ICU functions return at once when the status they are given holds an error, so it is reset
    // for each call.
    status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8FoldCase(map, icu, sizeof icu, text.data(), static_cast<int32_t>(text.size()), &status);
    // Also fails if the folding did not fit the buffer, so the length used below lies within it.
    ASSERT_TRUE(U_SUCCESS(status));
    // The same string is used for each code point, so the function has to replace the old content;
    // leftovers would show as a mismatch.
    foldCaseFullInto(folded, text);
    const std::string_view expected(icu, static_cast<std::size_t>(length));
    // The last two bytes are the folded "ab" added above and are left out of the search. Code
    // points below 0x80 are excluded because only characters beyond ASCII count for
    // foldsIntoAscii.
    const bool toAscii = rune >= 0x80 && std::any_of(expected.begin(), expected.end() - 2,
                                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (folded != expected || foldsIntoAscii(text) != toAscii) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(rune);
    }
  }
  ucasemap_close(map);
}

TEST(TrimSpace, StripsUnicodeWhiteSpaceFromBothEnds) {
  // Trimming from the end must recognise whole characters: in the row of three stray 80 bytes
  // before E3 80 80, just the last three bytes form a space, U+3000, and the stray ones stay. A
  // truncated sequence is kept as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n\f\v\t", "a"},
      {"\u0085a\u0085", "a"},
      {"\u00A0\u1680\u2000\u2005\u200A a \u2028\u2029\u202F\u205F\u3000", "a"},
      {"\u3000\u00A0", ""},
      {"\u200Ba\u200B", "\u200Ba\u200B"},  // zero width space is not white space
      {"\uFEFFa", "\uFEFFa"},
      {"\x1C" "a\x1F", "\x1C" "a\x1F"},   // separators that are not white space
      {"a\x85", "a\x85"},                 // a lone NEL byte is invalid, not U+0085
      {"\xA0" "a", "\xA0" "a"},
      {"a\xFF ", "a\xFF"},
      {" \xE3\x80 ", "\xE3\x80"},         // truncated U+3000
      {"\x80\x80\x80\xE3\x80\x80", "\x80\x80\x80"},
      {"\u00E9 \u00E9", "\u00E9 \u00E9"},
      {" \u2028 ", ""},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trimSpace(text), trimmed) << testing::PrintToString(text);
  }
}

TEST(TrimSpace, ReturnsAViewIntoTheText) {
  const std::string text = "  abc ";
  const std::string_view trimmed = trimSpace(text);
  // The result points two bytes into the original string and copies nothing, so it is usable only
  // while that string lives unchanged.
  EXPECT_EQ(trimmed.data(), text.data() + 2);
  EXPECT_EQ(trimmed.size(), 3u);
}

}  // namespace
}  // namespace palaverly::base
