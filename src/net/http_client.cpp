/*
 * Carries out one HTTP/1.1 request over a connection opened for it and turns each failure into a
 * worded error with the stage it belongs to. The request is checked and its URL split up before
 * any network work; a Call then resolves the host, connects, does the TLS handshake for https, and
 * writes and reads through one template that serves both stream kinds. One absolute deadline,
 * fixed when the Call is built, bounds those steps. The endpoints recorded while connecting serve
 * the later error texts. The whole call runs on a strand, either the caller's or a new one.
 */
#include "net/http_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "net/http_token.hpp"
#include "net/name_lookup.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Parser = http::response_parser<http::string_body>;

// Awaits made with this token hand the error back as the first tuple element instead of throwing,
// so each step can word its own failure.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// headCause spells this limit out as 1048576 bytes; the two must change together.
constexpr std::size_t kResponseHeadLimit = 1 << 20;
// Four interim responses are read past; the fifth fails the call.
constexpr int kMaxInterimResponses = 5;
// A peer that sends without end must not take the server's memory with it.
const std::string kBodyTooLarge = "response body exceeds " + std::to_string(kResponseBodyLimit) + " bytes";
// Used for a deadline that passes at any step up to the end of the response head: lookup, connect,
// handshake, write or head. Once the head is in, kBodyTimeout is used instead.
constexpr std::string_view kHeadTimeout = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr std::string_view kBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// `text` in double quotes: " and \ escaped, control characters as \n, \t and the like or as
// \xNN, bytes that are not UTF-8 as \xNN; so that a URL with odd bytes stays readable in one line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // The longest text written here is four characters, as in \x1b, plus the terminating zero.
  char hex[8];
  while (!text.empty()) {
    // The loop advances by the decoded size, so a character of several bytes is judged and copied
    // as a whole.
    const auto [rune, size] = base::decodeRune(text);
    const auto byte = static_cast<unsigned char>(text[0]);
    // A byte of 0x80 or above cannot be a whole UTF-8 character, so a decoded size of 1 marks it
    // as invalid. This is tested first because the rune then says nothing about the byte: a lone
    // 0xff comes out as \xff.
    if (byte >= 0x80 && size == 1) {
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (rune < 0x20 || rune == 0x7f) {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
      }
    } else {
      out.append(text.substr(0, size));
    }
    text.remove_prefix(size);
  }
  out += '"';
  return out;
}

// The explicit length 3 keeps the NUL in the search set; a plain literal would end before it. A CR
// or LF in a value would start a new header line in the head that requestHead builds.
bool breaksHeaderLine(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A method as error texts name it: the first letter as sent, the rest lower-cased ("Post"); "Get"
// for the default.
std::string operationName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string name(method.substr(0, 1));
  name += base::lowerAscii(method.substr(1));
  return name;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// Headers whose values follow from the request itself.
bool isClientManaged(std::string_view name) {
  // requestHead leaves these out when the caller supplies them, in whatever letter case. A second
  // Host or a Content-Length at odds with the body would make the message ambiguous to the server.
  for (std::string_view managed : {"Host", "Content-Length", "Transfer-Encoding", "Trailer", "Connection"}) {
    if (base::equalsIgnoringAsciiCase(name, managed)) return true;
  }
  return false;
}

// The parts of a URL a request needs.
struct Destination {
  bool tls = false;
  std::string hostHeader;                    // host[:port] as written in the URL
  std::string hostName;                      // for the name lookup, SNI and the certificate check
  std::optional<asio::ip::address> address;  // set for IP-literal hosts
  std::uint16_t port = 0;
  std::string target;
  std::string shownUrl;  // the URL in error texts, any password masked
};

// Called once the parser has refused the URL, to find a more telling reason. The first % without a
// valid escape is quoted with up to two characters after it: "/a%zz" gives "%zz", and a lone % at
// the end gives "%".
std::string badEscapeReason(std::string_view url) {
  for (std::size_t i = url.find('%'); i != std::string_view::npos; i = url.find('%', i + 1)) {
    if (!base::percentEscapeAt(url, i)) return "invalid URL escape " + quoted(url.substr(i, 3));
  }
  return "invalid URL";
}

// Works on an owning copy, because the view only refers to the caller's text. A URL without a
// password is returned exactly as written.
std::string maskedPassword(const urls::url_view& url) {
  if (!url.has_password()) return std::string(url.buffer());
  urls::url copy(url);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

// An empty result means that the host has to go through the name lookup. The IPv6 bytes are copied
// one by one because the two libraries use their own address types.
std::optional<asio::ip::address> literalAddress(const urls::url_view& url) {
  switch (url.host_type()) {
    case urls::host_type::ipv4:
      return asio::ip::address_v4(url.host_ipv4_address().to_uint());
    case urls::host_type::ipv6: {
      auto bytes = url.host_ipv6_address().to_bytes();
      asio::ip::address_v6::bytes_type copy;
      std::ranges::copy(bytes, copy.begin());
      return asio::ip::address_v6(copy);
    }
    default:
      return std::nullopt;
  }
}

// Fails at the request stage.
base::Result<Destination> parseDestination(const std::string& url) {
  const auto parseFailure = [&](std::string_view reason) {
    return base::failure("parse " + quoted(url) + ": " + std::string(reason));
  };
  // Tested ahead of the parser so that a control character gets its own reason, not the general
  // one from badEscapeReason.
  if (base::hasAsciiControl(url)) return parseFailure("net/url: invalid control character in URL");
  // Relative references parse too, so a missing scheme is caught below: "localhost:80/x" reads as
  // scheme "localhost" and is refused as unsupported. The view points into `url`, which is why
  // everything kept in the destination is copied out.
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return parseFailure(badEscapeReason(url));
  const urls::url_view& view = *parsed;

  const std::string scheme = base::lowerAscii(view.scheme());
  if (scheme != "http" && scheme != "https") return base::failure("unsupported protocol scheme " + quoted(scheme));
  if (!view.has_authority() || view.encoded_host().empty()) return base::failure("http: no Host in request URL");

  Destination destination;
  destination.tls = scheme == "https";
  destination.port = destination.tls ? 443 : 80;
  if (view.has_port() && !view.port().empty()) {
    const auto text = view.port();
    unsigned long number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be consumed and fit 16 bits: 65535 passes, 65536 fails, and a number too
    // long for the type fails through ec.
    if (ec != std::errc{} || end != text.data() + text.size() || number > 65535) {
      return parseFailure("invalid port " + quoted(":" + std::string(text)) + " after host");
    }
    destination.port = static_cast<std::uint16_t>(number);
  }
  destination.hostHeader = std::string(view.encoded_host_and_port());
  if (destination.hostHeader.ends_with(':')) destination.hostHeader.pop_back();
  destination.address = literalAddress(view);
  // The text of an IPv6 address has no brackets here, unlike in hostHeader; the certificate check
  // needs the bare address.
  destination.hostName = destination.address ? destination.address->to_string() : view.host();

  destination.target = std::string(view.encoded_path());
  if (destination.target.empty()) destination.target = "/";
  if (view.has_query()) {
    destination.target += '?';
    destination.target += view.encoded_query();
  }
  destination.shownUrl = maskedPassword(view);
  return destination;
}

// Has to pass before requestHead runs, which copies names and values into the head as they are.
// Stops at the first bad field.
base::Result<void> checkHeaders(const HttpClientRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return base::failure("net/http: invalid header field name " + quoted(name));
    if (breaksHeaderLine(value)) return base::failure("net/http: invalid header field value for " + quoted(name));
  }
  return {};
}

// POST, PUT and PATCH announce even an empty body, as "Content-Length: 0", while a GET without a
// body sends no length. The comparison is case-sensitive, as HTTP methods are.
bool sendsContentLength(const HttpClientRequest& request) {
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

// Relies on runCall having checked the method and the headers, since nothing is escaped here. An
// empty method becomes GET, and the default User-Agent gives way to one from the caller.
std::string requestHead(const HttpClientRequest& request, const Destination& destination) {
  std::string head = request.method.empty() ? "GET" : request.method;
  head += ' ';
  head += destination.target;
  head += " HTTP/1.1\r\nHost: ";
  head += destination.hostHeader;
  head += "\r\n";
  bool callerAgent = false;
  for (const auto& [name, value] : request.headers) {
    if (isClientManaged(name)) continue;
    callerAgent = callerAgent || base::equalsIgnoringAsciiCase(name, "User-Agent");
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (sendsContentLength(request)) head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  if (!callerAgent) head += "User-Agent: palaverly\r\n";
  // The connection serves a single request, so the server is asked to close it. The empty line
  // that ends the head is part of this text.
  head += "Connection: close\r\n\r\n";
  return head;
}

// One context for the process: loading the trust store is costly, and a context is safe to
// share once set up.
ssl::context makeClientContext() {
  ssl::context context(ssl::context::tls_client);
  error_code ignored;
  // A trust store that cannot be loaded is not reported here; with peer verification on, it shows
  // up later as a failed handshake.
  context.set_default_verify_paths(ignored);
  context.set_verify_mode(ssl::verify_peer, ignored);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  return context;
}

ssl::context& clientContext() {
  // Set up by the first https call; the language makes concurrent first callers wait for that one
  // initialisation.
  static ssl::context context = makeClientContext();
  return context;
}

// The library's host check, leaving a reason OpenSSL can name when the name is what fails.
struct PeerNameCheck {
  ssl::host_name_verification check;
  bool isAddress;
  // OpenSSL calls this for the certificates of the chain, and the library's check compares the
  // name on the server's own certificate only. The error is set just when the chain was good so
  // far and the name fails, so an earlier reason such as expiry is kept. handshake() reads it back
  // through SSL_get_verify_result.
  bool operator()(bool preverified, ssl::verify_context& context) const {
    const bool ok = check(preverified, context);
    if (preverified && !ok) {
      X509_STORE_CTX_set_error(context.native_handle(),
                               isAddress ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
    }
    return ok;
  }
};

std::string tlsReason(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL returns null for codes it has no text for; the general message then stands in.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  return base::lowerFirst(ec.message());
}

// Any code of Beast's HTTP enum leads to the same category object, so bad_version is just a
// sample.
bool isHttpError(const error_code& ec) { return ec.category() == make_error_code(http::error::bad_version).category(); }

// The different ways a closed connection shows: a plain close, a TLS close without its closing
// message, and the parser's two views of an end before or within a message. The last two are in
// the HTTP category, so callers must test this before isHttpError.
bool isEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

// Process-wide, so that calls to one host from anywhere share its lookup. Never destroyed: a
// call may still start while the process exits and its statics go.
NameLookup& nameLookup() {
  static auto* const lookups = new NameLookup();
  return *lookups;
}

std::string lookupReason(const error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) return "no such host";
  if (ec == asio::error::host_not_found_try_again) return "temporary failure in name resolution";
  return base::lowerFirst(ec.message());
}

class Call {
 public:
  Call(HttpClientRequest request, Destination destination, std::chrono::milliseconds timeout,
       asio::any_io_executor executor)
      : request_(std::move(request)),
        destination_(std::move(destination)),
        deadline_(timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max()),
        executor_(std::move(executor)) {}

  asio::awaitable<HttpClientResult> run() {
    // The lookup gets the deadline by itself, since the stream's timer covers only operations on
    // the stream.
    auto found = co_await endpoints();
    if (!found) co_return std::move(found).error();

    beast::tcp_stream stream(executor_);
    if (deadline_ == Clock::time_point::max()) {
      stream.expires_never();
    } else {
      // An absolute time, set once: connecting, handshake, writing and reading share what is left,
      // and none of them starts a fresh period.
      stream.expires_at(deadline_);
    }
    auto connected = co_await connect(stream, *found);
    if (!connected) co_return std::move(connected).error();
    if (!destination_.tls) {
      auto result = co_await exchange(stream);
      co_return result;
    }

    // The connected stream moves into the TLS layer; from here on only `tls` may be used.
    ssl::stream<beast::tcp_stream> tls(std::move(stream), clientContext());
    auto shaken = co_await handshake(tls);
    if (!shaken) co_return std::move(shaken).error();
    auto result = co_await exchange(tls);
    co_return result;
  }

 private:
  HttpClientError exchangeError(std::string_view cause) const {
    return {HttpClientFailure::exchange,
            operationName(request_.method) + " " + quoted(destination_.shownUrl) + ": " + std::string(cause)};
  }

  static HttpClientError bodyError(std::string_view cause) { return {HttpClientFailure::body, std::string(cause)}; }

  // A socket failure names the operation, both ends and the system's reason:
  // "read tcp 127.0.0.1:5000->127.0.0.1:80: read: connection reset by peer".
  std::string socketCause(std::string_view operation, const error_code& ec) const {
    return std::string(operation) + " tcp " + endpointText(local_) + "->" + endpointText(remote_) + ": " +
           std::string(operation) + ": " + base::lowerFirst(ec.message());
  }

  asio::awaitable<base::Result<std::vector<tcp::endpoint>, HttpClientError>> endpoints() {
    // An IP literal needs no lookup and yields exactly one endpoint.
    if (destination_.address)
      co_return std::vector<tcp::endpoint>{tcp::endpoint(*destination_.address, destination_.port)};

    auto found = co_await nameLookup().lookup(destination_.hostName, destination_.port, deadline_);
    if (found) co_return std::move(*found);
    const LookupFailure& failure = found.error();
    // A lookup that ended for a reason other than the resolver's own answer is reported as the
    // deadline passing.
    if (failure.reason != LookupFailure::Reason::resolver) co_return exchangeError(kHeadTimeout);
    co_return exchangeError("dial tcp: lookup " + destination_.hostName + ": " + lookupReason(failure.error));
  }

  // Tries each address in turn; the first failure is the one reported.
  asio::awaitable<base::Result<void, HttpClientError>> connect(beast::tcp_stream& stream,
                                                               const std::vector<tcp::endpoint>& endpoints) {
    // The list must not be empty: the report after the loop reads a failure that only an attempt
    // can set.
    std::optional<std::string> firstFailure;
    for (const auto& endpoint : endpoints) {
      error_code ignored;
      // A failed attempt leaves its socket open, and it may be of the wrong address family for the
      // next endpoint. Once closed, it is opened anew for that endpoint's protocol.
      stream.socket().close(ignored);
      auto [ec] = co_await stream.async_connect(endpoint, kAwait);
      if (!ec) {
        // Noted while the connection is up, because a socket that has failed may no longer be able
        // to tell its addresses when socketCause needs them.
        local_ = stream.socket().local_endpoint(ignored);
        remote_ = endpoint;
        co_return base::Result<void, HttpClientError>();
      }
      // The deadline is common to all addresses, so trying the next one would be pointless.
      if (ec == beast::error::timeout) co_return exchangeError(kHeadTimeout);
      if (!firstFailure) firstFailure = "dial tcp " + endpointText(endpoint) + ": connect: " + base::lowerFirst(ec.message());
    }
    co_return exchangeError(*firstFailure);
  }

  asio::awaitable<base::Result<void, HttpClientError>> handshake(ssl::stream<beast::tcp_stream>& tls) {
    SSL* native = tls.native_handle();
    const bool isAddress = destination_.address.has_value();
    // Server name indication is defined for host names, not for IP addresses.
    if (!isAddress) SSL_set_tlsext_host_name(native, destination_.hostName.c_str());
    error_code ec;
    tls.set_verify_mode(ssl::verify_peer, ec);
    if (!ec) tls.set_verify_callback(PeerNameCheck{ssl::host_name_verification(destination_.hostName), isAddress}, ec);
    if (ec) co_return exchangeError("tls: " + tlsReason(ec));

    auto [handshakeError] = co_await tls.async_handshake(ssl::stream_base::client, kAwait);
    if (!handshakeError) co_return base::Result<void, HttpClientError>();
    if (handshakeError == beast::error::timeout) co_return exchangeError(kHeadTimeout);
    // Looked at before the general cases: a refused certificate also surfaces as a generic TLS
    // error, and the verification result tells the actual reason, including a name mismatch set by
    // PeerNameCheck.
    if (long verified = SSL_get_verify_result(native); verified != X509_V_OK) {
      co_return exchangeError(std::string("tls: failed to verify certificate: ") +
                              X509_verify_cert_error_string(verified));
    }
    if (isEndOfStream(handshakeError)) co_return exchangeError("EOF");
    if (handshakeError.category() == asio::error::get_ssl_category()) {
      co_return exchangeError("tls: " + tlsReason(handshakeError));
    }
    co_return exchangeError(socketCause("read", handshakeError));
  }

  // The order of the tests matters: header_limit and the end-of-stream codes also belong to the
  // HTTP category and would otherwise read as a malformed response.
  std::string headCause(const error_code& ec, const Parser& parser, const beast::flat_buffer& buffer) const {
    if (ec == beast::error::timeout) return std::string(kHeadTimeout);
    if (ec == http::error::header_limit) return "net/http: server response headers exceeded 1048576 bytes; aborted";
    // A close before any byte of this head gives "EOF"; a close after, say, "HTTP/1.1 2" gives
    // "unexpected EOF".
    if (isEndOfStream(ec)) return parser.got_some() || buffer.size() > 0 ? "unexpected EOF" : "EOF";
    if (isHttpError(ec)) return "malformed HTTP response";
    if (ec.category() == asio::error::get_ssl_category()) return "tls: " + tlsReason(ec);
    return socketCause("read", ec);
  }

  // As in headCause, the specific codes come before the category test that would swallow them.
  std::string bodyCause(const error_code& ec) const {
    if (ec == beast::error::timeout) return std::string(kBodyTimeout);
    if (ec == http::error::body_limit) return kBodyTooLarge;
    if (isEndOfStream(ec)) return "unexpected EOF";
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) return "malformed chunked encoding";
    if (isHttpError(ec)) return base::lowerFirst(ec.message());
    if (ec.category() == asio::error::get_ssl_category()) return "tls: " + tlsReason(ec);
    return socketCause("read", ec);
  }

  // Copies status and fields while the body is still to come, so that onBody can see them; the
  // body in it stays empty. Repeated fields stay separate entries in the order received.
  static HttpClientResponse headOf(const Parser& parser) {
    HttpClientResponse head;
    head.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
      head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return head;
  }

  // The body as it comes, each new piece handed to the request's onBody; the parser holds it
  // whole at the end, as a single read would leave it.
  template <class Stream>
  asio::awaitable<base::Result<void, HttpClientError>> readInPieces(Stream& stream, beast::flat_buffer& buffer,
                                                                    Parser& parser) {
    const HttpClientResponse head = headOf(parser);
    std::size_t handed = 0;
    while (!parser.is_done()) {
      auto [readError, bodyBytes] = co_await http::async_read_some(stream, buffer, parser, kAwait);
      (void)bodyBytes;
      if (readError == ssl::error::stream_truncated) {
        readError = {};
        // Tells the parser that the input is over. A body delimited by the close is then complete;
        // one short of its declared length or last chunk turns into an error, reported as
        // "unexpected EOF".
        parser.put_eof(readError);
      }
      if (readError) co_return bodyError(bodyCause(readError));
      const std::string& body = parser.get().body();
      // `handed` counts the bytes already passed on: if the body grows from 5 to 12 bytes, the
      // next piece is the 7 from offset 5. A read that brought only chunk framing adds nothing and
      // makes no call. The piece points into the parser's string, which the next read may
      // reallocate, so it is valid only during the call.
      if (body.size() > handed) {
        const bool more = request_.onBody(head, std::string_view(body).substr(handed));
        handed = body.size();
        // Stopping early is no failure: the caller of fetch gets the response with the body
        // received up to here.
        if (!more) break;
      }
    }
    co_return base::Result<void, HttpClientError>();
  }

  template <class Stream>
  asio::awaitable<HttpClientResult> exchange(Stream& stream) {
    const std::string head = requestHead(request_, destination_);
    // Head and body go out as one sequence without being joined; both outlive the write, one as a
    // local and the other as a member.
    const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(request_.body)};
    auto [writeError, written] = co_await asio::async_write(stream, out, kAwait);
    (void)written;
    if (writeError == beast::error::timeout) co_return exchangeError(kHeadTimeout);

    // A server may answer before it has read the whole request and then stop reading: its
    // answer still counts, so a failed write is reported only when no head follows.
    beast::flat_buffer buffer;
    // A parser handles a single message, so each interim response needs a new one. The buffer is
    // kept across them, since a read may already have taken in the start of the next head.
    std::optional<Parser> parser;
    for (int interim = 0;; ++interim) {
      parser.emplace();
      parser->header_limit(kResponseHeadLimit);
      parser->body_limit(kResponseBodyLimit);
      // The answer to HEAD may declare a length with no body behind it; without this the read
      // would wait for bytes that do not come.
      if (request_.method == "HEAD") parser->skip(true);
      auto [readError, headBytes] = co_await http::async_read_header(stream, buffer, *parser, kAwait);
      (void)headBytes;
      // The head arrived whole; its Content-Length declared too much.
      if (readError == http::error::body_limit) co_return bodyError(kBodyTooLarge);
      if (readError) {
        // With no answer to go by, the earlier write failure is the better account of what went
        // wrong.
        if (writeError) co_return exchangeError(socketCause("write", writeError));
        co_return exchangeError(headCause(readError, *parser, buffer));
      }
      const unsigned status = parser->get().result_int();
      // 101 is below 200 yet final, so it ends the loop as well. The other 1xx responses are
      // dropped and the next head is read.
      if (status >= 200 || status == 101) break;
      if (interim + 1 == kMaxInterimResponses)
        co_return exchangeError("net/http: too many 1xx informational responses");
    }

    // A response already complete after its head, such as one with Content-Length 0, skips both
    // branches, and onBody is not called.
    if (request_.onBody && !parser->is_done()) {
      auto read = co_await readInPieces(stream, buffer, *parser);
      if (!read) co_return std::move(read).error();
    } else if (!parser->is_done()) {
      auto [readError, bodyBytes] = co_await http::async_read(stream, buffer, *parser, kAwait);
      (void)bodyBytes;
      if (readError == ssl::error::stream_truncated) {
        // Many servers close without a TLS goodbye; for a body that ends at the close that is
        // its end.
        readError = {};
        parser->put_eof(readError);
      }
      if (readError) co_return bodyError(bodyCause(readError));
    }

    auto& message = parser->get();
    HttpClientResponse response;
    response.status = message.result_int();
    for (const auto& field : message) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Moved out of the parser, which is not used again.
    response.body = std::move(message.body());
    co_return response;
  }

  HttpClientRequest request_;
  Destination destination_;
  // Clock::time_point::max() stands for no deadline.
  Clock::time_point deadline_;
  asio::any_io_executor executor_;
  // Set by connect() on success; until then both are empty, so socketCause is for the steps after
  // it.
  tcp::endpoint local_;
  tcp::endpoint remote_;
};

HttpClientError requestError(std::string message) { return {HttpClientFailure::request, std::move(message)}; }

asio::awaitable<HttpClientResult> runCall(HttpClientRequest request, std::chrono::milliseconds timeout) {
  // Whatever derives from std::exception, including one thrown by onBody, becomes an exchange
  // failure here, with its bare text and no method or URL.
  try {
    if (!request.method.empty() && !isToken(request.method)) {
      co_return requestError("net/http: invalid method " + quoted(request.method));
    }
    // The URL is split while the request is still whole; the request is moved into the Call only
    // after the header check.
    auto destination = parseDestination(request.url);
    if (!destination) co_return requestError(std::move(destination.error().message));
    if (auto headers = checkHeaders(request); !headers) co_return requestError(std::move(headers.error().message));

    auto executor = co_await asio::this_coro::executor;
    Call call(std::move(request), std::move(*destination), timeout, executor);
    auto result = co_await call.run();
    co_return result;
  } catch (const std::exception& e) {
    co_return HttpClientError{HttpClientFailure::exchange, e.what()};
  }
}

// A Result has no empty state, which co_spawn would need to hand over a coroutine's value; the
// call's result is stored from inside instead.
asio::awaitable<void> runCallInto(HttpClientRequest request, std::chrono::milliseconds timeout,
                                  std::optional<HttpClientResult>& into) {
  into = co_await runCall(std::move(request), timeout);
}

}  // namespace

asio::awaitable<HttpClientResult> fetch(HttpClientRequest request, std::chrono::milliseconds timeout) {
  // Beast's stream timer and the name lookup's wake-up need one strand, whatever the caller runs on.
  auto executor = co_await asio::this_coro::executor;
  // A caller already on a strand (an agent turn) runs the call in place: a cancellation of the
  // caller then reaches the call on the same strand. Asio's co_spawn would hand it on through
  // a post that points into the caller's cancellation state, which may be gone by then.
  if (executor.target<asio::strand<asio::any_io_executor>>()) {
    auto result = co_await runCall(std::move(request), timeout);
    co_return result;
  }
  std::optional<HttpClientResult> result;
  co_await asio::co_spawn(asio::make_strand(executor), runCallInto(std::move(request), timeout, result),
                          asio::use_awaitable);
  // The await returns normally only after runCallInto has stored its result; an exception would
  // have been rethrown there, so the optional is filled here.
  co_return std::move(*result);
}

}  // namespace palaverly::net
