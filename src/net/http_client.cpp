#include "net/http_client.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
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
#include <memory>
#include <optional>

#include "base/ascii.hpp"
#include "net/http_client_connection.hpp"
#include "net/http_client_request.hpp"
#include "net/http_token.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Parser = http::response_parser<http::string_body>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kResponseHeadLimit = 1 << 20;
constexpr int kMaxInterimResponses = 5;
// A peer that sends without end must not take the server's memory with it.
const std::string kBodyTooLarge = "response body exceeds " + std::to_string(kResponseBodyLimit) + " bytes";
constexpr std::string_view kBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// Any code of Beast's HTTP enum leads to the same category object, so bad_version is just a
// sample.
bool isHttpError(const error_code& ec) { return ec.category() == make_error_code(http::error::bad_version).category(); }

HttpClientError bodyError(std::string_view cause) { return {HttpClientFailure::body, std::string(cause)}; }

// One call: the connection (connecting, TLS), then the exchange of the request for its answer.
class Call {
 public:
  Call(HttpClientRequest request, Destination destination, std::chrono::milliseconds timeout,
       asio::any_io_executor executor)
      : request_(std::move(request)),
        destination_(std::move(destination)),
        failures_(request_.method, destination_.shownUrl),
        deadline_(timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max()),
        executor_(std::move(executor)) {}

  asio::awaitable<HttpClientResult> run() {
    auto found = co_await findEndpoints(destination_, deadline_, failures_);
    if (!found) co_return std::move(found).error();

    beast::tcp_stream stream(executor_);
    if (deadline_ == Clock::time_point::max()) {
      stream.expires_never();
    } else {
      stream.expires_at(deadline_);
    }
    auto connected = co_await connectToAny(stream, *found, failures_);
    if (!connected) co_return std::move(connected).error();
    if (!destination_.tls) {
      auto result = co_await exchange(stream);
      co_return result;
    }

    ssl::stream<beast::tcp_stream> tls(std::move(stream), clientContext());
    auto shaken = co_await handshakeTls(tls, destination_, failures_);
    if (!shaken) co_return std::move(shaken).error();
    auto result = co_await exchange(tls);
    co_return result;
  }

 private:
  std::string headCause(const error_code& ec, const Parser& parser, const beast::flat_buffer& buffer) const {
    if (ec == beast::error::timeout) return std::string(kHeadTimeout);
    if (ec == http::error::header_limit) return "net/http: server response headers exceeded 1048576 bytes; aborted";
    if (isEndOfStream(ec)) return parser.got_some() || buffer.size() > 0 ? "unexpected EOF" : "EOF";
    if (isHttpError(ec)) return "malformed HTTP response";
    if (ec.category() == asio::error::get_ssl_category()) return "tls: " + tlsReason(ec);
    return failures_.socketCause("read", ec);
  }

  std::string bodyCause(const error_code& ec) const {
    if (ec == beast::error::timeout) return std::string(kBodyTimeout);
    if (ec == http::error::body_limit) return kBodyTooLarge;
    if (isEndOfStream(ec)) return "unexpected EOF";
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) return "malformed chunked encoding";
    if (isHttpError(ec)) return base::lowerFirst(ec.message());
    if (ec.category() == asio::error::get_ssl_category()) return "tls: " + tlsReason(ec);
    return failures_.socketCause("read", ec);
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
    const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(request_.body)};
    auto [writeError, written] = co_await asio::async_write(stream, out, kAwait);
    (void)written;
    if (writeError == beast::error::timeout) co_return failures_.exchange(kHeadTimeout);

    // A server may answer before it has read the whole request and then stop reading: its
    // answer still counts, so a failed write is reported only when no head follows.
    beast::flat_buffer buffer;
    std::optional<Parser> parser;
    for (int interim = 0;; ++interim) {
      parser.emplace();
      parser->header_limit(kResponseHeadLimit);
      parser->body_limit(kResponseBodyLimit);
      if (request_.method == "HEAD") parser->skip(true);
      auto [readError, headBytes] = co_await http::async_read_header(stream, buffer, *parser, kAwait);
      (void)headBytes;
      // The head arrived whole; its Content-Length declared too much.
      if (readError == http::error::body_limit) co_return bodyError(kBodyTooLarge);
      if (readError) {
        if (writeError) co_return failures_.exchange(failures_.socketCause("write", writeError));
        co_return failures_.exchange(headCause(readError, *parser, buffer));
      }
      const unsigned status = parser->get().result_int();
      if (status >= 200 || status == 101) break;
      if (interim + 1 == kMaxInterimResponses)
        co_return failures_.exchange("net/http: too many 1xx informational responses");
    }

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
    response.body = std::move(message.body());
    co_return response;
  }

  HttpClientRequest request_;
  Destination destination_;
  CallFailures failures_;
  Clock::time_point deadline_;
  asio::any_io_executor executor_;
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
