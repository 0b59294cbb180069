#pragma once
// An HTTP/1.1 client for calls to other services: one request on one fresh connection, http or
// https, no cookies, no redirects, no compression. Failure texts follow the form operators know
// from Go clients (`Post "URL": dial tcp ...`), so that they recognise them in chat and logs.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace palaverly::net {

// A response body past this many bytes fails the call at the body stage.
inline constexpr std::size_t kResponseBodyLimit = 32 * 1024 * 1024;

struct HttpClientRequest {
  std::string method;  // empty means GET
  std::string url;
  // Sent in this order, values as their raw bytes. Host, Content-Length, Transfer-Encoding,
  // Trailer and Connection are the client's own and are left out; a User-Agent replaces ours.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpClientResponse {
  unsigned status = 0;
  // In arrival order, except that the fields of one name stand together at the first's place.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // decoded when chunked
};

enum class HttpClientFailure {
  request,   // nothing was sent: the URL, method or a header is unusable
  exchange,  // no response head arrived
  body,      // the head arrived but the body was not read whole
};

struct HttpClientError {
  HttpClientFailure stage;
  std::string message;  // never holds a header value
};

using HttpClientResult = std::variant<HttpClientResponse, HttpClientError>;

// One exchange. `timeout` (zero: none) covers the whole of it: resolving, connecting, the TLS
// handshake, sending, the head and the body. Runs on a strand of its own, so it may be awaited
// from any executor.
boost::asio::awaitable<HttpClientResult> fetch(HttpClientRequest request, std::chrono::milliseconds timeout);

}  // namespace palaverly::net
