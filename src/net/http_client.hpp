#pragma once
// An HTTP/1.1 client for calls to other services: one request on one fresh connection, http or
// https, no cookies, no redirects, no compression. A failure text names the method and the URL
// and then the step that failed (`Post "URL": dial tcp 10.0.0.1:80: connect: connection
// refused`); operators read these in chat and logs, so their form stays as it is.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/http_fetch.hpp"

namespace palaverly::net {

// A response body past this many bytes fails the call at the body stage.
inline constexpr std::size_t kResponseBodyLimit = 32 * 1024 * 1024;

using base::HttpClientError;
using base::HttpClientFailure;
using base::HttpClientRequest;
using base::HttpClientResponse;
using base::HttpClientResult;

// One exchange. `timeout` (zero: none) covers the whole of it: resolving, connecting, the TLS
// handshake, sending, the head and the body. Runs on a strand of its own, so it may be awaited
// from any executor.
boost::asio::awaitable<HttpClientResult> fetch(HttpClientRequest request, std::chrono::milliseconds timeout);

}  // namespace palaverly::net
