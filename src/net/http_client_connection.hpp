#pragma once
// Internal to src/net: how the HTTP client reaches its peer: the name lookup, the connection to
// the first address that takes it, the TLS handshake with the peer's certificate checked, and
// the texts their failures are reported with.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_fetch.hpp"
#include "base/result.hpp"
#include "net/http_client_request.hpp"

namespace palaverly::net {

// What the caller reads when its deadline passes before the answer's head.
inline constexpr std::string_view kHeadTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

// The failures of one call at the exchange stage, which name the operation and the URL:
// `Post "URL": cause`; once connected, a socket's failure names both ends as well.
class CallFailures {
 public:
  CallFailures(std::string_view method, std::string shownUrl);

  base::HttpClientError exchange(std::string_view cause) const;
  // "read tcp 127.0.0.1:5000->127.0.0.1:80: read: connection reset by peer".
  std::string socketCause(std::string_view operation, const boost::system::error_code& ec) const;
  void connected(boost::asio::ip::tcp::endpoint local, boost::asio::ip::tcp::endpoint remote);

 private:
  std::string prefix_;
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::tcp::endpoint remote_;
};

// The addresses to try: the URL's own literal, or what the process-wide name lookup finds
// before `deadline`.
boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::tcp::endpoint>, base::HttpClientError>>
findEndpoints(const Destination& destination, std::chrono::steady_clock::time_point deadline,
              const CallFailures& failures);

// Tries each address in turn; the first failure is the one reported.
boost::asio::awaitable<base::Result<void, base::HttpClientError>> connectToAny(
    boost::beast::tcp_stream& stream, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
    CallFailures& failures);

// The process's one TLS client context: the system's trust store, TLS 1.2 at least.
boost::asio::ssl::context& clientContext();

// The TLS handshake, with SNI for a name and the certificate checked against the host.
boost::asio::awaitable<base::Result<void, base::HttpClientError>> handshakeTls(
    boost::asio::ssl::stream<boost::beast::tcp_stream>& tls, const Destination& destination,
    const CallFailures& failures);

// OpenSSL's reason for a TLS failure, else the error's own text, lower-cased.
std::string tlsReason(const boost::system::error_code& ec);

// The peer closed: at the TCP level, without TLS's goodbye, or before the message ended.
bool isEndOfStream(const boost::system::error_code& ec);

}  // namespace palaverly::net
