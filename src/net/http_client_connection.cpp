/*
 * Takes an outgoing call from a parsed destination to a connected stream, and turns a failure on
 * the way into the text the caller reads. The order is findEndpoints, connectToAny and, for https,
 * handshakeTls; each returns a Result whose error is already the complete message. One
 * CallFailures serves all three: connectToAny stores the socket's two ends in it, and socketCause
 * prints them later. Connecting and the handshake set no timer here; they rely on the stream's own
 * expiry and report it as kHeadTimeout.
 */
#include "net/http_client_connection.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>

#include "base/ascii.hpp"
#include "net/name_lookup.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using base::HttpClientError;

// Makes an awaited operation hand back its error code in a tuple instead of throwing, so each step
// can pick its own failure text.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// One context for the process: loading the trust store is costly, and a context is safe to
// share once set up.
ssl::context makeClientContext() {
  ssl::context context(ssl::context::tls_client);
  error_code ignored;
  context.set_default_verify_paths(ignored);
  context.set_verify_mode(ssl::verify_peer, ignored);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  return context;
}

// The library's host check, leaving a reason OpenSSL can name when the name is what fails.
struct PeerNameCheck {
  ssl::host_name_verification check;
  bool isAddress;
  bool operator()(bool preverified, ssl::verify_context& context) const {
    const bool ok = check(preverified, context);
    // Set only when the chain itself was good, so an earlier and more telling error, such as an
    // expired certificate, is not overwritten. handshakeTls reads the value back through
    // SSL_get_verify_result.
    if (preverified && !ok) {
      X509_STORE_CTX_set_error(context.native_handle(),
                               isAddress ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
    }
    return ok;
  }
};

// Process-wide, so that calls to one host from anywhere share its lookup. Never destroyed: a
// call may still start while the process exits and its statics go.
NameLookup& nameLookup() {
  static auto* const lookups = new NameLookup();
  return *lookups;
}

// A name that does not exist and a name without addresses read the same to the caller; only a
// lookup worth repeating gets a text of its own.
std::string lookupReason(const error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) return "no such host";
  if (ec == asio::error::host_not_found_try_again) return "temporary failure in name resolution";
  return base::lowerFirst(ec.message());
}

}  // namespace

CallFailures::CallFailures(std::string_view method, std::string shownUrl)
    : prefix_(operationName(method) + " " + quoted(shownUrl) + ": ") {}

HttpClientError CallFailures::exchange(std::string_view cause) const {
  return {base::HttpClientFailure::exchange, prefix_ + std::string(cause)};
}

// The operation appears twice, before the two ends and after them. The ends are
// default-constructed until connected() has run, so this is for failures after the connect.
std::string CallFailures::socketCause(std::string_view operation, const error_code& ec) const {
  return std::string(operation) + " tcp " + endpointText(local_) + "->" + endpointText(remote_) + ": " +
         std::string(operation) + ": " + base::lowerFirst(ec.message());
}

void CallFailures::connected(tcp::endpoint local, tcp::endpoint remote) {
  local_ = local;
  remote_ = remote;
}

asio::awaitable<base::Result<std::vector<tcp::endpoint>, HttpClientError>> findEndpoints(
    const Destination& destination, std::chrono::steady_clock::time_point deadline, const CallFailures& failures) {
  // A literal address becomes a list of one without a lookup.
  if (destination.address) co_return std::vector<tcp::endpoint>{tcp::endpoint(*destination.address, destination.port)};

  auto found = co_await nameLookup().lookup(destination.hostName, destination.port, deadline);
  if (found) co_return std::move(*found);
  const LookupFailure& failure = found.error();
  // Whatever stopped the lookup other than the resolver is reported as the call's timeout.
  if (failure.reason != LookupFailure::Reason::resolver) co_return failures.exchange(kHeadTimeout);
  co_return failures.exchange("dial tcp: lookup " + destination.hostName + ": " + lookupReason(failure.error));
}

asio::awaitable<base::Result<void, HttpClientError>> connectToAny(beast::tcp_stream& stream,
                                                                  const std::vector<tcp::endpoint>& endpoints,
                                                                  CallFailures& failures) {
  std::optional<std::string> firstFailure;
  for (const auto& endpoint : endpoints) {
    error_code ignored;
    // A failed attempt leaves the socket open for its address family. Closing it lets
    // async_connect open a new one that fits the next endpoint, say IPv4 after IPv6.
    stream.socket().close(ignored);
    auto [ec] = co_await stream.async_connect(endpoint, kAwait);
    if (!ec) {
      failures.connected(stream.socket().local_endpoint(ignored), endpoint);
      co_return base::Result<void, HttpClientError>();
    }
    // The stream's time is used up, so the remaining addresses are not tried, and the timeout is
    // reported even if an earlier address was refused.
    if (ec == beast::error::timeout) co_return failures.exchange(kHeadTimeout);
    if (!firstFailure) firstFailure = "dial tcp " + endpointText(endpoint) + ": connect: " + base::lowerFirst(ec.message());
  }
  // Needs at least one endpoint: with an empty list the loop never sets firstFailure.
  co_return failures.exchange(*firstFailure);
}

ssl::context& clientContext() {
  static ssl::context context = makeClientContext();
  return context;
}

asio::awaitable<base::Result<void, HttpClientError>> handshakeTls(ssl::stream<beast::tcp_stream>& tls,
                                                                  const Destination& destination,
                                                                  const CallFailures& failures) {
  SSL* native = tls.native_handle();
  const bool isAddress = destination.address.has_value();
  // SNI carries names, not IP literals, and must be set before the handshake because the first
  // message sends it.
  if (!isAddress) SSL_set_tlsext_host_name(native, destination.hostName.c_str());
  error_code ec;
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) tls.set_verify_callback(PeerNameCheck{ssl::host_name_verification(destination.hostName), isAddress}, ec);
  if (ec) co_return failures.exchange("tls: " + tlsReason(ec));

  auto [handshakeError] = co_await tls.async_handshake(ssl::stream_base::client, kAwait);
  if (!handshakeError) co_return base::Result<void, HttpClientError>();
  if (handshakeError == beast::error::timeout) co_return failures.exchange(kHeadTimeout);
  // Looked at before the general TLS branch, which would only say that verification failed,
  // without the reason. The result stays X509_V_OK when the certificate was not the problem, and
  // the checks below then decide.
  if (long verified = SSL_get_verify_result(native); verified != X509_V_OK) {
    co_return failures.exchange(std::string("tls: failed to verify certificate: ") +
                                X509_verify_cert_error_string(verified));
  }
  if (isEndOfStream(handshakeError)) co_return failures.exchange("EOF");
  if (handshakeError.category() == asio::error::get_ssl_category()) {
    co_return failures.exchange("tls: " + tlsReason(handshakeError));
  }
  co_return failures.exchange(failures.socketCause("read", handshakeError));
}

std::string tlsReason(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL returns null for a code it has no text for; the error's own message then serves.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  return base::lowerFirst(ec.message());
}

bool isEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

}  // namespace palaverly::net
