#pragma once
// Internal to src/net: what the HTTP connection writes. A handler's response becomes a head and
// a body (a string, or a span of an open file streamed in pieces); a request refused before it
// could be routed gets a plain answer: its status line, and the same text as the body.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string>
#include <string_view>

#include "net/http_message.hpp"
#include "net/plain_failure.hpp"

namespace palaverly::net {

// The whole answer to a plain failure, head and body.
std::string plainFailureAnswer(const PlainFailure& failure);

// The head of `response` for `request`: the status line, the fields in name order (values kept
// to one line), Date, Content-Length and Connection where they are owed.
std::string responseHead(const HttpRequest& request, const HttpResponse& response, bool keepAlive);

// Sends `response` for `request`. False when the connection closes after it: it failed, or
// `keepAlive` is false.
boost::asio::awaitable<bool> writeResponse(boost::beast::tcp_stream& stream, const HttpRequest& request,
                                           const HttpResponse& response, bool keepAlive);

// Writes `bytes` whole. False when the connection failed.
boost::asio::awaitable<bool> writeRaw(boost::beast::tcp_stream& stream, std::string bytes);

}  // namespace palaverly::net
