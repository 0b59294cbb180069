/*
 * Checks small text helpers, mostly by tables of input and expected result: ASCII case rules,
 * percent escapes, HTML escaping, and the step from a file name to its extension and media type.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/html_escape.hpp"
#include "base/image_types.hpp"

namespace palaverly::base {
namespace {

TEST(Ascii, CaseRulesLeaveNonAsciiBytesAlone) {
  // C3 89 is one character in UTF-8; changing either byte on its own would turn it into another
  // character or break it.
  EXPECT_EQ(lowerAscii("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_TRUE(equalsIgnoringAsciiCase("Upgrade", "uPGRADE"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
  EXPECT_FALSE(equalsIgnoringAsciiCase("host", "hos"));
  EXPECT_TRUE(startsWithIgnoringAsciiCase("SUNDAY, 06", "sunday"));
  EXPECT_FALSE(startsWithIgnoringAsciiCase("Sun", "sunday"));
  EXPECT_EQ(lowerFirst("Connection refused"), "connection refused");
  EXPECT_EQ(lowerFirst(""), "");
}

TEST(Ascii, PercentEscapes) {
  const struct {
    std::string_view text;
    std::size_t at;
    // Empty when no complete escape starts at this position, which is not the same as the NUL byte
    // that "%00" yields.
    std::optional<char> byte;
  } cases[] = {
      {"%41", 0, 'A'},      {"a%2f", 1, '/'},  {"%fF", 0, '\xFF'}, {"%00", 0, '\0'},
      {"%4", 0, std::nullopt},  // cut short
      {"%g1", 0, std::nullopt}, {"%1g", 0, std::nullopt}, {"x41", 0, std::nullopt},
      {"%41", 3, std::nullopt},  // past the end
  };
  for (const auto& c : cases) EXPECT_EQ(percentEscapeAt(c.text, c.at), c.byte) << c.text << " at " << c.at;

  std::string out;
  appendPercentEscape(out, 0x0A);
  // Two digits are written in upper case even for small values: 0x0A gives "%0A".
  appendPercentEscape(out, 0xE9);
  EXPECT_EQ(out, "%0A%E9");
}

TEST(HtmlEscape, EscapesTheFiveMarkupCharacters) {
  EXPECT_EQ(escapeHtml(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(escapeHtml("plain \xC3\xA9"), "plain \xC3\xA9");
}

TEST(ImageTypes, ExtensionAndMediaType) {
  // The extension keeps its dot, so a name that ends in a dot gives "." while a name without one
  // gives an empty string.
  const struct {
    std::string_view fileName;
    std::string_view extension;
    std::optional<std::string_view> mediaType;
  } cases[] = {
      {"cat.png", ".png", "image/png"},
      {"CAT.JPG", ".jpg", "image/jpeg"},
      {"a.b.jpeg", ".jpeg", "image/jpeg"},
      {"/uploads/x.GIF", ".gif", "image/gif"},
      {"x.webp", ".webp", "image/webp"},
      {"x.svg", ".svg", std::nullopt},
      {"noext", "", std::nullopt},
      {"dir.d/noext", "", std::nullopt},  // the dot names the directory
      {"trailing.", ".", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string extension = fileExtension(c.fileName);
    EXPECT_EQ(extension, c.extension) << c.fileName;
    // The lower-cased extension is what gets looked up, which is how "CAT.JPG" arrives at
    // image/jpeg.
    EXPECT_EQ(imageMediaType(extension), c.mediaType) << c.fileName;
  }
}

}  // namespace
}  // namespace palaverly::base
