#pragma once
// Static file serving: the content type from the extension, Last-Modified, conditional
// requests, single and multiple byte ranges, directory listings.
#include <string>
#include <string_view>

#include "net/http_message.hpp"

namespace palaverly::net {

// Serves the one file at `filePath` for any request path (a path ending in "/index.html"
// is redirected to "./").
void serveFile(const HttpRequest& request, HttpResponse& response, const std::string& filePath);

// Serves the tree under the directory `root`; `relativePath` is the request path after its
// route prefix was removed. Nothing outside `root` is served or listed: a symbolic link that
// leads out of it (or is absolute) is answered as a missing file, one within it is followed.
void serveTree(const HttpRequest& request, std::string_view relativePath, HttpResponse& response,
               const std::string& root);

}  // namespace palaverly::net
