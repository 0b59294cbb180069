#pragma once
// "/api/upload": an image from a multipart form, stored under a fresh random name in
// "uploads/" and answered with the URL it is served at.
#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "net/http_exchange.hpp"
#include "net/router.hpp"

namespace palaverly::services {

// The whole form, framing included, may be this large.
inline constexpr std::size_t kUploadBodyLimit = 10 * 1024 * 1024;

// The route's body limit and its answer to a form past it.
net::RouteOptions uploadRouteOptions();

boost::asio::awaitable<void> handleUpload(net::HttpExchange& exchange);

}  // namespace palaverly::services
