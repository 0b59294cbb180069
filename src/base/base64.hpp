#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace palaverly::base {

// Standard alphabet, padded with "=", in one line.
std::string encodeBase64(std::string_view bytes);

// The URL- and cookie-safe alphabet ("-" and "_"), without padding.
std::string encodeBase64Url(std::string_view bytes);
// Its inverse; nullopt for a character outside the alphabet or a length no encoding has.
std::optional<std::string> decodeBase64Url(std::string_view text);

}  // namespace palaverly::base
