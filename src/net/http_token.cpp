/*
 * Trims field text and searches comma-separated header lists in place, on views and without
 * copying.
 */
#include "net/http_token.hpp"

#include "base/ascii.hpp"

namespace palaverly::net {
std::string_view trimBlanks(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // For " ab " the first kept index is 1 and the last 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool fieldListsToken(const HttpHeaders& headers, std::string_view name, std::string_view token) {
  for (std::string_view value : headers.values(name)) {
    while (true) {
      std::size_t comma = value.find(',');
      // Without a comma, `comma` is npos and substr takes the whole remainder.
      if (base::equalsIgnoringAsciiCase(trimBlanks(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace palaverly::net
