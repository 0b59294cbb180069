/*
 * Checks the exact text of the direct and group prompts, and how an uploaded image's URL becomes a
 * base64 data URL. The image tests work on a temporary directory with an uploads folder and one
 * file outside it.
 */
#include "agents/invocation.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace palaverly::agents {
namespace {

namespace fs = std::filesystem;

TEST(Prompts, HaveTheirTwoForms) {
  EXPECT_EQ(directPrompt("alice", "hi\nthere"),
            "[palaverly from alice \xE2\x80\x94 reply inline, do not use the message tool]\nhi\nthere");
  EXPECT_EQ(groupPrompt("SYSTEM", "Zarel", "a \"quoted\" $(text)"), "SYSTEM\n\n[group message from Zarel]\na \"quoted\" $(text)");
}

class ImageURL : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/palaverly-image-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    dir_ = pattern;
    fs::create_directory(dir_ / "uploads");
    for (const char* name : {"a.png", "b.JPEG", "c.gif", "d.webp", "e.svg", "noext", "q.png?x=1"}) {
      std::ofstream(dir_ / "uploads" / name) << "abc";
    }
    std::ofstream(dir_ / "secret.png") << "secret";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string uploads() const { return (dir_ / "uploads").string(); }
  fs::path dir_;
};

TEST_F(ImageURL, IsADataURLOfTheFileThatItsLastElementNames) {
  // Only the last path element is looked up in uploads, so /uploads/../secret.png means
  // uploads/secret.png, which doesn't exist, and gives an empty string. Unknown or absent
  // extensions count as png, and the bytes abc encode to YWJj.
  const std::pair<const char*, const char*> cases[] = {
      {"/uploads/a.png", "data:image/png;base64,YWJj"},
      {"/uploads/b.JPEG", "data:image/jpeg;base64,YWJj"},
      {"/uploads/c.gif", "data:image/gif;base64,YWJj"},
      {"/uploads/d.webp", "data:image/webp;base64,YWJj"},
      {"/uploads/e.svg", "data:image/png;base64,YWJj"},
      {"/uploads/noext", "data:image/png;base64,YWJj"},
      {"a.png", "data:image/png;base64,YWJj"},
      {"/uploads/a.png///", "data:image/png;base64,YWJj"},
      {"/uploads/q.png?x=1", "data:image/png;base64,YWJj"},
      {"/uploads/../secret.png", ""},
      {"/elsewhere/../../a.png", "data:image/png;base64,YWJj"},
      {"/uploads/..", ""},
      {"/uploads/.", ""},
      {"///", ""},
      {"", ""},
      {"/uploads/gone.png", ""},
      {"/uploads/", ""},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(imageUrlToBase64(url, uploads()), expected) << url;
}

}  // namespace
}  // namespace palaverly::agents
