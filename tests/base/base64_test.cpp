/*
 * Checks encodeBase64 against fixed pairs of bytes and text: lengths from zero to six cover both
 * padding forms, and the last input holds a NUL and yields slashes.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace palaverly::base {
namespace {

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd\x00\x3f", 5), "//79AD8="},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(encodeBase64(bytes), text) << text;
}

}  // namespace
}  // namespace palaverly::base
