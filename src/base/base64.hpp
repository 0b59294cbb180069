#pragma once
#include <string>
#include <string_view>

namespace palaverly::base {

// Standard alphabet, padded with "=", in one line.
std::string encodeBase64(std::string_view bytes);

}  // namespace palaverly::base
