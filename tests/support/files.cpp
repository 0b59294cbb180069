/*
 * Reads and writes whole files in binary mode, so bytes pass through with no line ending
 * translated.
 */
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace palaverly::testing {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open yields its end at once, hence the empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace palaverly::testing
