/*
 * Copies a request field by field, cutting the same prefix length from both path forms while
 * target keeps its full value.
 */
#include "net/strip_prefix.hpp"

namespace palaverly::net {

std::optional<HttpRequest> stripPrefix(const HttpRequest& request, std::string_view prefix) {
  if (!request.path.starts_with(prefix)) return std::nullopt;
  // An empty rawPath passes and stays empty; with prefix "/api", path "/api/x" but rawPath
  // "/%61pi/x" gives nullopt, since the cut below counts raw bytes.
  if (!request.rawPath.empty() && !request.rawPath.starts_with(prefix)) return std::nullopt;
  HttpRequest stripped;
  stripped.method = request.method;
  stripped.target = request.target;
  stripped.path = request.path.substr(prefix.size());
  if (!request.rawPath.empty()) stripped.rawPath = request.rawPath.substr(prefix.size());
  stripped.rawQuery = request.rawQuery;
  stripped.version = request.version;
  stripped.headers = request.headers;
  return stripped;
}

}  // namespace palaverly::net
