#pragma once
// The headers a browser acts on for the chat page and for uploads. The page's policy is its own:
// the one its Content-Security-Policy meta element states (web/build-page.mjs admits the page's
// inline scripts there by their hashes), sent as a header too with frame-ancestors 'none', which
// only a header can carry, so that no other site can frame the room. An upload runs nothing, and
// one that is no image is downloaded, never shown.
#include <string>
#include <string_view>

#include "net/http_message.hpp"

namespace palaverly::routes {

// The policy of the page that starts with `pageStart`: its meta element's, with
// "; frame-ancestors 'none'" added when it names no frame-ancestors; "frame-ancestors 'none'"
// alone when it has no such element (or one whose content is not plain text).
std::string pagePolicy(std::string_view pageStart);

// Content-Security-Policy by pagePolicy and Referrer-Policy: same-origin.
void setPageHeaders(net::HttpResponse& response, std::string_view pageStart);

// Content-Security-Policy: default-src 'none', and for a file whose name is not an image's
// (`relativePath` under uploads/; a directory's listing aside) Content-Disposition: attachment.
void setUploadHeaders(net::HttpResponse& response, std::string_view relativePath);

}  // namespace palaverly::routes
