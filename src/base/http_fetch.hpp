#pragma once
// One outgoing HTTP exchange as the code that calls other services sees it: the request, the
// response or the failure, and the function that makes the exchange. The gateway pool and the
// owner's notification are handed such a function, so they are built and tested without the
// HTTP client itself (src/net provides the real one).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace palaverly::base {

struct HttpClientResponse {
  unsigned status = 0;
  // In arrival order, except that the fields of one name stand together at the first's place.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // decoded when chunked
};

struct HttpClientRequest {
  std::string method;  // empty means GET
  std::string url;
  // Sent in this order, values as their raw bytes. Host, Content-Length, Transfer-Encoding,
  // Trailer and Connection are the client's own and are left out; a User-Agent replaces ours.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, told each piece of the response body as it arrives (the chunked coding undone),
  // with the response's status and headers (its body empty), under the same deadline and body
  // bound. Returning false ends the exchange there: the response then holds the body so far.
  // Either way the response holds the whole body read.
  std::function<bool(const HttpClientResponse& head, std::string_view piece)> onBody{};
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

using HttpClientResult = Result<HttpClientResponse, HttpClientError>;

// Makes one exchange; `timeout` (zero: none) covers the whole of it.
using HttpFetch =
    std::function<boost::asio::awaitable<HttpClientResult>(HttpClientRequest request, std::chrono::milliseconds timeout)>;

}  // namespace palaverly::base
