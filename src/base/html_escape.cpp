/*
 * Copies the text byte by byte and replaces five characters with entities; an ampersand that
 * already begins an entity is escaped again.
 */
#include "base/html_escape.hpp"

namespace palaverly::base {

std::string escapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&#34;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace palaverly::base
