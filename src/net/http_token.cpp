#include "net/http_token.hpp"

#include "base/ascii.hpp"

namespace palaverly::net {
namespace {

std::string_view trimBlanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

bool fieldListsToken(const HttpHeaders& headers, std::string_view name, std::string_view token) {
  for (std::string_view value : headers.values(name)) {
    while (true) {
      std::size_t comma = value.find(',');
      if (base::equalsIgnoringAsciiCase(trimBlanks(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace palaverly::net
