#include "net/http_connection.hpp"

#include <malloc.h>

#include <boost/beast/http/error.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "base/ascii.hpp"
#include "base/metrics.hpp"
#include "base/process_log.hpp"
#include "net/lingering_close.hpp"
#include "net/plain_failure.hpp"
#include "net/request_framing.hpp"
#include "net/request_reader.hpp"
#include "net/request_target.hpp"
#include "net/response_writer.hpp"
#include "net/websocket_handover.hpp"
#include "net/websocket_upgrade.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const RouteOptions kNoRouteOptions;
const TrustedProxies kNoProxies;
const KnownHosts kNoHostNames;

HttpRequest requestFromHead(const http::request<http::string_body>& head) {
  HttpRequest request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.version = head.version();
  for (const auto& field : head) {
    request.headers.add(field.name_string(), std::string(field.value()));
  }
  return request;
}

// Ends a read that failed without a request to answer: the peer went, or the account or a
// deadline closed the socket.
bool endsSilently(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted;
}

class Connection final : public HttpExchange {
 public:
  Connection(tcp::socket socket, const Router& router, ConnectionOptions options)
      : stream_(std::in_place, std::move(socket)),
        reader_(*stream_, options.headerTimeout, options.memory),
        router_(router),
        trustedProxies_(options.trustedProxies),
        knownHosts_(options.knownHosts ? options.knownHosts : &kNoHostNames),
        requestMemory_(options.memory),
        pagesMemory_(options.pagesMemory) {
    boost::system::error_code ec;
    peer_ = stream_->socket().remote_endpoint(ec).address();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run() {
    // Works around GCC 12, which miscompiles a co_await inside a condition: every await here
    // is a statement of its own.
    for (;;) {
      bool more = co_await serveOne();
      if (!more || upgraded_) break;
    }
    if (!upgraded_) {
      co_await closeGracefully(*stream_);
    }
  }

  bool closedForRoom() const { return reader_.closedForRoom(); }

  const HttpRequest& request() const override { return request_; }
  HttpRequest& request() override { return request_; }
  HttpResponse& response() override { return response_; }

  asio::awaitable<base::Result<std::shared_ptr<WebSocketConnection>>> acceptWebSocket() override {
    if (auto sound = checkWebSocketUpgrade(request_); !sound) {
      writeUpgradeRefusal(response_, sound.error());
      co_return base::failure(sound.error().reason);
    }
    std::string switching = webSocketAcceptHead(request_.headers.get("Sec-WebSocket-Key").value_or(""));
    upgraded_ = true;
    // The connection frames by itself from here on. What the page sent behind its request
    // goes with it; the parser and the buffers of the HTTP side are let go at once, so that
    // nothing of the request outlives the upgrade, whatever the route does after it.
    std::string early = reader_.handOver();
    stream_->expires_never();
    tcp::socket socket = stream_->release_socket();
    request_ = HttpRequest{};
    response_ = HttpResponse{};
    stream_.reset();
    auto connection = co_await handOverToWebSocket(std::move(socket), std::move(early), std::move(switching),
                                                   requestMemory_, pagesMemory_);
    if (connection) router_.countAnswer(route_, 101);
    co_return connection;
  }

 private:
  // Reads, routes and answers one request. False when the connection should end.
  asio::awaitable<bool> serveOne() {
    route_ = nullptr;
    auto readError = co_await reader_.readHead();
    if (readError) {
      // An idle keep-alive connection reaching the deadline is the ordinary end of one; a head
      // begun and never finished, or a connection that never sent one, is what it is for.
      if (readError == beast::error::timeout && (reader_.parser().got_some() || served_ == 0)) {
        base::Metrics::add(base::metrics().requestDeadlineCloses);
      }
      if (closedHere() || (readError != http::error::header_limit && endsSilently(readError))) co_return false;
      // Named, not a temporary: GCC 12 destroys a temporary in an awaited call twice.
      const PlainFailure failure{readError == http::error::header_limit ? 431u : 400u, ""};
      co_await answerPlain(failure);
      co_return false;
    }

    ++served_;
    request_ = requestFromHead(reader_.parser().get());
    resolveClient(request_, peer_, trustedProxies_ ? *trustedProxies_ : kNoProxies);
    response_ = HttpResponse{};
    if (auto head = checkHead(); !head) {
      co_await answerPlain(head.error());
      co_return false;
    }

    auto match = router_.match(request_);
    route_ = match.route;
    // Before the body and before any route, the WebSocket's included: a page of another site
    // gets no further than this, whatever the route would have done.
    if (auto source = checkRequestSource(request_, *knownHosts_); !source) {
      bool keepGoing = co_await refuseRequest(source.error());
      co_return keepGoing;
    }
    const RouteOptions& options = match.route ? match.route->options : kNoRouteOptions;
    bool bodyRead = co_await readBody(options);
    reader_.doneReading();
    if (!bodyRead) co_return false;

    bool keepAlive = reader_.parser().get().keep_alive();
    if (match.redirect) {
      response_ = std::move(*match.redirect);
    } else if (!match.route) {
      writeError(response_, 404, "404 page not found");
    } else {
      try {
        co_await match.route->handler(*this);
      } catch (const std::exception& e) {
        base::logLine("http: panic serving " + remoteAddress() + ": " + e.what());
        co_return false;
      }
      if (upgraded_) co_return false;
    }
    bool keepGoing = co_await answer(keepAlive);
    // Between requests the connection keeps only what the next one needs.
    request_ = HttpRequest{};
    response_ = HttpResponse{};
    reader_.shrinkBuffer();
    co_return keepGoing;
  }

  // True when a deadline or the request accounting has closed the socket: nothing more is sent.
  bool closedHere() { return !stream_->socket().is_open(); }

  // Fails for a head that is well formed for the parser but not a request we can serve.
  base::Result<void, PlainFailure> checkHead() {
    auto hosts = request_.headers.values("Host");
    if (hosts.size() > 1) return PlainFailure{400, "too many Host headers"};
    if (request_.version >= 11 && hosts.empty()) return PlainFailure{400, "missing required Host header"};
    if (!fillRequestTarget(request_)) return PlainFailure{400, ""};
    if (auto framing = checkRequestFraming(request_, reader_.parser().chunked()); !framing) return framing;
    if (auto expect = request_.headers.get("Expect");
        expect && !(request_.version >= 11 && base::equalsIgnoringAsciiCase(*expect, "100-continue"))) {
      return PlainFailure{417, ""};
    }
    return {};
  }

  // Reads the body through the route's limit. False (with the answer sent) when the connection
  // ends here.
  asio::awaitable<bool> readBody(const RouteOptions& options) {
    if (reader_.parser().is_done()) co_return true;
    if (auto length = reader_.parser().content_length(); length && *length > options.bodyLimit) {
      co_await answerTooLarge(options);
      co_return false;
    }
    if (request_.headers.has("Expect")) {
      // Only "100-continue" gets this far; a client waiting for it must not stall.
      co_await writeRaw(*stream_, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto ec = co_await reader_.readBody(options.bodyLimit);
    if (ec == http::error::body_limit) {
      co_await answerTooLarge(options);
      co_return false;
    }
    if (ec) {
      if (!closedHere() && !endsSilently(ec) && ec != http::error::partial_message) {
        const PlainFailure failure{400, ""};
        co_await answerPlain(failure);
      }
      co_return false;
    }
    request_.body = std::move(reader_.parser().get().body());
    co_return true;
  }

  // Answers a request refused at the door in the error form with its reason. A body it still
  // has is not read: what the client sends of it is dropped and the connection then closes, as
  // after a malformed Host. False when the connection ends here.
  asio::awaitable<bool> refuseRequest(const RequestRefusal& refusal) {
    reader_.doneReading();
    writeError(response_, refusal.status, refusal.reason);
    if (!reader_.parser().is_done()) {
      co_await answer(false);
      co_await discardRest();
      co_return false;
    }
    bool keepGoing = co_await answer(refusal.status != 400 && reader_.parser().get().keep_alive());
    request_ = HttpRequest{};
    response_ = HttpResponse{};
    co_return keepGoing;
  }

  asio::awaitable<void> answerTooLarge(const RouteOptions& options) {
    if (options.onTooLarge) options.onTooLarge();
    reader_.doneReading();
    response_ = HttpResponse{};
    writeError(response_, options.tooLargeStatus, options.tooLargeText);
    co_await answer(false);
    co_await discardRest();
  }

  // The rest of a refused request is dropped unread and the connection closes after a linger.
  asio::awaitable<void> discardRest() {
    reader_.dropRequest();
    request_ = HttpRequest{};
    co_await closeAfterRefusedBody(*stream_);
  }

  // Sends response_ for request_, counted under its route. False when the connection closes
  // after it.
  asio::awaitable<bool> answer(bool keepAlive) {
    router_.countAnswer(route_, response_.status);
    // No answer is to be read as another type than it says, whatever route made it.
    if (!response_.headers.has("X-Content-Type-Options")) response_.headers.set("X-Content-Type-Options", "nosniff");
    co_return co_await writeResponse(*stream_, request_, response_, keepAlive);
  }

  asio::awaitable<bool> answerPlain(const PlainFailure& failure) {
    router_.countAnswer(route_, failure.status);
    co_return co_await writeRaw(*stream_, plainFailureAnswer(failure));
  }

  std::string remoteAddress() {
    if (!stream_) return peer_.to_string();  // a WebSocket session: its socket has moved on
    beast::error_code ec;
    auto endpoint = stream_->socket().remote_endpoint(ec);
    if (ec) return "unknown";
    auto address = endpoint.address();
    std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return text + ":" + std::to_string(endpoint.port());
  }

  std::optional<beast::tcp_stream> stream_;  // gone once the connection is a WebSocket
  RequestReader reader_;                     // reads from stream_, so it goes first
  const Router& router_;
  HttpRequest request_;
  HttpResponse response_;
  bool upgraded_ = false;
  const Route* route_ = nullptr;  // the route that took the request being served
  std::uint64_t served_ = 0;      // requests whose head arrived
  const TrustedProxies* const trustedProxies_;
  const KnownHosts* const knownHosts_;
  RequestMemory* const requestMemory_;
  base::PagesMemory* const pagesMemory_;
  asio::ip::address peer_;
};

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router, ConnectionOptions options) {
  bool closedForRoom = false;
  {
    Connection connection(std::move(socket), router, options);
    co_await connection.run();
    closedForRoom = connection.closedForRoom();
  }
  // The buffers of a connection closed for room are large by nature, and the allocator would
  // keep their pages for itself: the bound is on what the process holds, so they go back.
  if (closedForRoom) ::malloc_trim(0);
}

}  // namespace palaverly::net
