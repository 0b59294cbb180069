#pragma once
// Whole files, as tests put them into a server's directory and read them back.
#include <filesystem>
#include <string>
#include <string_view>

namespace palaverly::testing {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file with `content`; a failed write fails the test.
void writeFile(const std::filesystem::path& path, std::string_view content);

}  // namespace palaverly::testing
