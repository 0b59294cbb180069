/*
 * Checks that a pad's entries survive the trip to a JSON file and back, and that a file which
 * cannot be decoded gives an empty pad. The decoder is tried alone on short texts, while the other
 * tests go through savePadFile and loadPadFile in a directory of their own. They also look at what
 * is left in that directory, because a stray temporary file or a file moved aside shows only
 * there.
 */
#include "services/pad_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace palaverly::services {
namespace {

namespace fs = std::filesystem;


class PadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "palaverly-pad-file-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own buffer,
    // and dir may be taken from pattern only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // Only the path is set and no file is created, so a test that loads before saving meets a
    // missing file.
    path = dir / "pad.json";
  }
  void TearDown() override { fs::remove_all(dir); }
  // Directory order is unspecified, so a test that expects several names would have to sort them
  // first.
  std::vector<fs::path> names() const {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(dir)) found.push_back(item.path().filename());
    return found;
  }
  fs::path dir;
  fs::path path;
};

TEST(DecodePadFile, TakesOnlyAnArrayOfEntriesWithKeys) {
  struct Case {
    const char* text;
    bool decodes;
  };
  const Case cases[] = {
      {"[]", true},
      {R"([{"key":"k","value":"v","author":"a","updated_at":"2025-01-31 09:05:07"}])", true},
      {"[{\"key\":\"k\"}]\n", true},
      {"", false},
      {"not json", false},
      {R"({"key":"k"})", false},
      {"[1]", false},
      {R"([{"value":"v"}])", false},
      {R"([{"key":""}])", false},
      {R"([{"key":1}])", false},
      {R"([{"key":"k"}] [])", false},
      {R"([{"key":"k"})", false},  // cut short, as a torn write would leave it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodePadFile(c.text).ok(), c.decodes) << c.text;
  }
}

TEST_F(PadFile, WhatIsSavedLoadsBackByteForByte) {
  EXPECT_TRUE(loadPadFile(path).empty());  // no file yet
  const std::vector<PadEntry> entries = {
      {"plan", "line one\nline \"two\" \\ \xE2\x9C\x93", "ann", "2025-01-31 09:05:07"},
      {"z", "", "", ""},
  };
  ASSERT_TRUE(savePadFile(path, entries));
  EXPECT_EQ(palaverly::testing::readFile(path), encodePadEntries(entries));
  const std::vector<PadEntry> loaded = loadPadFile(path);
  ASSERT_EQ(loaded.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Compares the encoded form of one entry at a time, so a mismatch points to a single entry and
    // covers whatever fields the encoder writes.
    EXPECT_EQ(encodePadEntries({&loaded[i], 1}), encodePadEntries({&entries[i], 1}));
  }
  EXPECT_EQ(names(), std::vector<fs::path>{"pad.json"}) << "a temporary file was left behind";
}

// A write cut short leaves its temporary file beside the old one, which is what counts.
TEST_F(PadFile, ALeftoverTemporaryFileIsNeverRead) {
  const std::vector<PadEntry> entries = {{"kept", "old", "ann", "T"}};
  ASSERT_TRUE(savePadFile(path, entries));
  // The text stops inside a string value, and the name is the real one plus a suffix, so a loader
  // that matched on the prefix would pick it up.
  std::ofstream(dir / "pad.json.Ab12Cd") << R"([{"key":"torn","value":"new)";
  const std::vector<PadEntry> loaded = loadPadFile(path);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].key, "kept");
  EXPECT_EQ(palaverly::testing::readFile(path), encodePadEntries(entries));
}

TEST_F(PadFile, AFileThatDoesNotDecodeIsMovedAsideAndThePadStartsEmpty) {
  const std::string bad = R"([{"key":"k","value":)";
  std::ofstream(path) << bad;
  EXPECT_TRUE(loadPadFile(path).empty());
  EXPECT_FALSE(fs::exists(path));
  const std::vector<fs::path> left = names();
  // The assertion must stop the test here, since left[0] is read next.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].string().starts_with("pad.json.bad-")) << left[0];
  EXPECT_EQ(palaverly::testing::readFile(dir / left[0]), bad);
}

}  // namespace
}  // namespace palaverly::services
