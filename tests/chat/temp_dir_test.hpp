#pragma once
// A test with a fresh temporary directory of its own, removed with everything in it after the
// test. The chat's tests link the domain alone, so this stands here rather than in tests/support.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace palaverly::chat {

class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "palaverly-chat-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string pathOf(const std::string& name) const { return (dir_ / name).string(); }

  std::string writeFile(const std::string& content, const std::string& name = "chat.log") const {
    const auto path = pathOf(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string readFile(const std::string& path) {
    std::ostringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
  }

  std::filesystem::path dir_;
};

}  // namespace palaverly::chat
