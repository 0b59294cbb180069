#include "net/http_connection.hpp"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include "base/ascii.hpp"
#include "base/metrics.hpp"
#include "base/process_log.hpp"
#include "net/beast_websocket.hpp"
#include "net/http_date.hpp"
#include "net/request_framing.hpp"
#include "net/request_target.hpp"
#include "net/websocket_upgrade.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Parser = http::request_parser<http::string_body>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
const RouteOptions kNoRouteOptions;
const TrustedProxies kNoProxies;
const KnownHosts kNoHostNames;

// Bytes of a file body read per write.
constexpr std::size_t kFileChunk = 64 * 1024;

// A read buffer larger than this after a request is given back: an idle keep-alive connection
// should not keep the room a large head or body once needed.
constexpr std::size_t kKeptBuffer = 64 * 1024;
// The most one read of a request takes in.
constexpr std::size_t kReadChunk = 64 * 1024;

// After refusing a body for its size, what the client still sends is read and dropped for this
// long and up to this much, then the connection closes.
constexpr auto kLingerTime = std::chrono::seconds(30);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

// Lets the request accounting close a connection from any thread: the close runs on the
// connection's strand, and only while the connection still reads a request. One that has
// read its request by then (a page in its upgrade, a handler answering) holds nothing any more
// and is let be; one that has gone or become a WebSocket is never touched.
struct CloseHandle {
  asio::any_io_executor strand;
  beast::tcp_stream* stream = nullptr;  // null once gone; read and written on the strand only
  bool reading = false;                 // on the strand only
  bool closed = false;                  // on the strand only
};

RequestMemory::Closer closerFor(std::shared_ptr<CloseHandle> handle) {
  return [handle = std::move(handle)] {
    asio::post(handle->strand, [handle] {
      if (handle->stream && handle->reading) {
        handle->stream->close();
        handle->closed = true;
        base::Metrics::add(base::metrics().unfinishedRequestsClosed);
      }
    });
  };
}

bool statusHasBody(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

// Header values never carry a line break into the response.
std::string sanitizedValue(std::string_view value) {
  std::string out(value);
  std::ranges::replace(out, '\r', ' ');
  std::ranges::replace(out, '\n', ' ');
  return out;
}

std::string statusLine(unsigned version, unsigned status) {
  std::string line = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  line += std::to_string(status);
  line += ' ';
  std::string_view reason = reasonPhrase(status);
  line += reason.empty() ? "status code " + std::to_string(status) : std::string(reason);
  line += "\r\n";
  return line;
}

// The answer to a request that cannot be read at all; the connection closes after it.
std::string plainFailure(std::string_view statusAndText) {
  std::string out = "HTTP/1.1 ";
  out += statusAndText;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  out += statusAndText;
  return out;
}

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

// Writes what the socket takes of `bytes` now, without waiting, and adds it to `sent`.
boost::system::error_code sendNow(tcp::socket& socket, std::string_view bytes, std::size_t& sent) {
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket.native_handle(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    return boost::system::error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
  }
  return {};
}

class Connection final : public HttpExchange {
 public:
  Connection(tcp::socket socket, const Router& router, ConnectionOptions options)
      : stream_(std::in_place, std::move(socket)),
        router_(router),
        headerTimeout_(options.headerTimeout),
        trustedProxies_(options.trustedProxies),
        knownHosts_(options.knownHosts ? options.knownHosts : &kNoHostNames),
        requestMemory_(options.memory),
        pagesMemory_(options.pagesMemory) {
    boost::system::error_code ec;
    peer_ = stream_->socket().remote_endpoint(ec).address();
    if (options.memory) {
      closeHandle_ = std::make_shared<CloseHandle>(CloseHandle{stream_->get_executor(), &*stream_});
      holder_ = options.memory->enter(closerFor(closeHandle_));
    }
  }
  ~Connection() override { forgetStream(); }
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
      co_await closeGracefully();
    }
  }

  // True when the request accounting closed this connection to make room.
  bool closedForRoom() const { return closeHandle_ && closeHandle_->closed; }

  const HttpRequest& request() const override { return request_; }
  HttpRequest& request() override { return request_; }
  HttpResponse& response() override { return response_; }

  asio::awaitable<WebSocketAccept> acceptWebSocket() override {
    if (auto sound = checkWebSocketUpgrade(request_); !sound) {
      writeUpgradeRefusal(response_, sound.error());
      co_return WebSocketAccept{nullptr, sound.error().reason};
    }
    const std::string answer = webSocketAcceptHead(request_.headers.get("Sec-WebSocket-Key").value_or(""));

    upgraded_ = true;
    // A WebSocket session holds no unfinished request and has no request deadline.
    forgetStream();
    holder_.reset();
    // The connection frames by itself from here on. What the page sent behind its request
    // goes with it; the parser and the buffers of the HTTP side are let go at once, so that
    // nothing of the request outlives the upgrade, whatever the route does after it.
    auto early = buffer_.data();
    std::string earlyBytes(static_cast<const char*>(early.data()), early.size());
    stream_->expires_never();
    tcp::socket socket = stream_->release_socket();
    buffer_ = beast::flat_buffer();
    parser_.reset();
    request_ = HttpRequest{};
    response_ = HttpResponse{};
    // The accounting's handle has nothing left to close.
    stream_.reset();
    closeHandle_.reset();
    // The answer is small and the socket has sent nothing else: it goes out at once from this
    // thread, and the page's history can follow it from here too. Only a socket that does not
    // take it whole is waited for.
    std::size_t sent = 0;
    auto failure = sendNow(socket, answer, sent);
    if (!failure && sent < answer.size()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer.data() + sent, answer.size() - sent), kAwait);
      failure = ec;
    }
    if (failure) co_return WebSocketAccept{nullptr, failure.message()};
    router_.countAnswer(route_, 101);
    co_return WebSocketAccept{
        makeWebSocketConnection(std::move(socket), std::move(earlyBytes), requestMemory_, pagesMemory_), {}};
  }

 private:
  // Reads, routes and answers one request. False when the connection should end.
  asio::awaitable<bool> serveOne() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    route_ = nullptr;

    auto readError = co_await readHead();
    stream_->expires_never();
    if (readError) {
      setReading(false);
      // An idle keep-alive connection reaching the deadline is the ordinary end of one; a head
      // begun and never finished, or a connection that never sent one, is what it is for.
      if (readError == beast::error::timeout && (parser_->got_some() || served_ == 0)) {
        base::Metrics::add(base::metrics().requestDeadlineCloses);
      }
      if (closedHere()) co_return false;
      if (readError == http::error::header_limit) {
        co_await answerPlain("431 Request Header Fields Too Large");
      } else if (readError != http::error::end_of_stream && readError != asio::error::eof &&
                 readError != asio::error::connection_reset && readError != asio::error::operation_aborted) {
        co_await answerPlain("400 Bad Request");
      }
      co_return false;
    }

    ++served_;
    request_ = requestFromHead(parser_->get());
    resolveClient(request_, peer_, trustedProxies_ ? *trustedProxies_ : kNoProxies);
    response_ = HttpResponse{};
    if (auto head = checkHead(); !head) {
      co_await answerPlain(head.error().message);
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
    setReading(false);
    holder_.release();
    if (!bodyRead) co_return false;

    bool keepAlive = parser_->get().keep_alive();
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
    bool keepGoing = co_await writeResponse(keepAlive);
    // Between requests the connection keeps only what the next one needs.
    request_ = HttpRequest{};
    response_ = HttpResponse{};
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    co_return keepGoing;
  }

  // Reads the next head, which must arrive whole within the deadline (an idle keep-alive
  // connection waits under it too). Counts the bytes held meanwhile.
  asio::awaitable<beast::error_code> readHead() {
    setReading(true);
    declared_ = 0;
    readNow_ = true;
    stream_->expires_after(headerTimeout_);
    for (;;) {
      auto ec = co_await readSome();
      if (ec) co_return ec;
      if (parser_->is_header_done()) co_return beast::error_code{};
    }
  }

  // Parses what is buffered and, while that is not enough, reads once more; each read is
  // counted before it is made. The library's own read would gather a whole head before
  // returning, out of the accounting's sight.
  asio::awaitable<beast::error_code> readSome() {
    for (;;) {
      if (buffer_.size() != 0) {
        beast::error_code ec;
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec != http::error::need_more) co_return ec;
      }
      // The room a read needs is counted before the buffer grows to it (it doubles when full).
      const std::size_t want = beast::read_size(buffer_, kReadChunk);
      const std::size_t size = buffer_.size();
      const std::size_t grown = buffer_.capacity() - size >= want ? buffer_.capacity() : std::max(2 * size, size + want);
      if (!holder_.hold(grown + std::max(parser_->get().body().capacity(), declared_))) {
        // This connection holds the most: it ends here, and its own closer finds it done.
        base::Metrics::add(base::metrics().unfinishedRequestsClosed);
        co_return asio::error::operation_aborted;
      }
      auto room = buffer_.prepare(want);
      auto [ec, bytes] = receiveNow(room);
      if (ec == asio::error::would_block) {
        auto [waited, got] = co_await stream_->async_read_some(room, kAwait);
        ec = waited;
        bytes = got;
      }
      if (ec == asio::error::eof) {
        if (!parser_->got_some()) co_return http::error::end_of_stream;
        beast::error_code end;
        parser_->put_eof(end);
        co_return end ? end : beast::error_code(http::error::partial_message);
      }
      if (ec) co_return ec;
      buffer_.commit(bytes);
    }
  }

  // The first read of a head takes what the socket already has without a trip through the
  // event loop: a page's request is usually there by the time its connection starts, and a
  // completion posted would wait for a thread to wake up and take it. Later reads wait their
  // turn, so that a client that keeps sending does not keep this thread to itself.
  // would_block when the read is to be waited for.
  std::pair<beast::error_code, std::size_t> receiveNow(asio::mutable_buffer room) {
    if (!readNow_) return {asio::error::would_block, 0};
    readNow_ = false;
    for (;;) {
      const ssize_t n = ::recv(stream_->socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
      if (n > 0) return {{}, static_cast<std::size_t>(n)};
      if (n == 0) return {asio::error::eof, 0};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
      return {beast::error_code(errno, boost::system::system_category()), 0};
    }
  }

  // True when a deadline or the request accounting has closed the socket: nothing more is sent.
  bool closedHere() { return !stream_->socket().is_open(); }

  void setReading(bool reading) {
    if (closeHandle_) closeHandle_->reading = reading;
  }

  void forgetStream() {
    if (closeHandle_) closeHandle_->stream = nullptr;
  }

  // Fails for a head that is well formed for the parser but not a request we can serve; the
  // error is the status line's code and text that answer it.
  base::Result<void> checkHead() {
    auto hosts = request_.headers.values("Host");
    if (hosts.size() > 1) return base::failure("400 Bad Request: too many Host headers");
    if (request_.version >= 11 && hosts.empty()) return base::failure("400 Bad Request: missing required Host header");
    if (!fillRequestTarget(request_)) return base::failure("400 Bad Request");
    if (auto framing = checkRequestFraming(request_, parser_->chunked()); !framing) return framing;
    if (auto expect = request_.headers.get("Expect");
        expect && !(request_.version >= 11 && base::equalsIgnoringAsciiCase(*expect, "100-continue"))) {
      return base::failure("417 Expectation Failed");
    }
    return {};
  }

  // Reads the body through the route's limit. False (with the answer sent) when the connection
  // ends here.
  asio::awaitable<bool> readBody(const RouteOptions& options) {
    if (parser_->is_done()) co_return true;
    if (auto length = parser_->content_length(); length && *length > options.bodyLimit) {
      co_await answerTooLarge(options);
      co_return false;
    }
    if (request_.headers.has("Expect")) {
      // Only "100-continue" gets this far; a client waiting for it must not stall.
      co_await writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
    }
    parser_->body_limit(options.bodyLimit);
    // The parser takes room for a declared length at once: that room is counted before it is
    // taken. A body may go quiet for at most the head's deadline at a time, so a slow upload
    // that keeps sending goes on.
    declared_ = static_cast<std::size_t>(parser_->content_length().value_or(0));
    while (!parser_->is_done()) {
      stream_->expires_after(headerTimeout_);
      auto ec = co_await readSome();
      stream_->expires_never();
      if (ec == beast::error::timeout) base::Metrics::add(base::metrics().requestDeadlineCloses);
      if (ec == http::error::body_limit) {
        co_await answerTooLarge(options);
        co_return false;
      }
      if (ec) {
        if (!closedHere() && ec != asio::error::eof && ec != http::error::partial_message &&
            ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
          co_await answerPlain("400 Bad Request");
        }
        co_return false;
      }
    }
    request_.body = std::move(parser_->get().body());
    co_return true;
  }

  // Answers a request refused at the door in the error form with its reason. A body it still
  // has is not read: what the client sends of it is dropped and the connection then closes, as
  // after a malformed Host. False when the connection ends here.
  asio::awaitable<bool> refuseRequest(const RequestRefusal& refusal) {
    setReading(false);
    holder_.release();
    writeError(response_, refusal.status, refusal.reason);
    if (!parser_->is_done()) {
      co_await writeResponse(false);
      co_await discardRest();
      co_return false;
    }
    bool keepGoing = co_await writeResponse(refusal.status != 400 && parser_->get().keep_alive());
    request_ = HttpRequest{};
    response_ = HttpResponse{};
    co_return keepGoing;
  }

  asio::awaitable<void> answerTooLarge(const RouteOptions& options) {
    if (options.onTooLarge) options.onTooLarge();
    setReading(false);
    holder_.release();
    response_ = HttpResponse{};
    writeError(response_, options.tooLargeStatus, options.tooLargeText);
    co_await writeResponse(false);
    co_await discardRest();
  }

  // A client that sends its whole body before it reads (many do) would find the answer
  // destroyed by the reset that unread bytes cause. What it still sends is read and dropped,
  // never kept, for a while and up to an amount; then the connection closes.
  asio::awaitable<void> discardRest() {
    parser_.reset();
    buffer_ = beast::flat_buffer();
    request_ = HttpRequest{};
    beast::error_code ignored;
    auto& socket = stream_->socket();
    if (!socket.is_open()) co_return;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    stream_->expires_after(kLingerTime);
    std::array<char, 16 * 1024> sink;
    std::size_t discarded = 0;
    while (discarded < kLingerBytes) {
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(sink), kAwait);
      if (ec) break;
      discarded += n;
    }
    stream_->close();
  }

  // Sends response_ for request_. False when the connection closes after it.
  asio::awaitable<bool> writeResponse(bool keepAlive) {
    router_.countAnswer(route_, response_.status);
    // No answer is to be read as another type than it says, whatever route made it.
    if (!response_.headers.has("X-Content-Type-Options")) response_.headers.set("X-Content-Type-Options", "nosniff");
    std::string head = statusLine(request_.version, response_.status);
    auto fields = response_.headers.fields();
    std::ranges::stable_sort(fields, {}, &std::pair<std::string, std::string>::first);
    bool hasDate = false;
    bool hasLength = false;
    for (const auto& [name, value] : fields) {
      hasDate = hasDate || base::equalsIgnoringAsciiCase(name, "Date");
      hasLength = hasLength || base::equalsIgnoringAsciiCase(name, "Content-Length");
      head += name;
      head += ": ";
      head += sanitizedValue(value);
      head += "\r\n";
    }
    if (!hasDate) head += "Date: " + formatHttpDate(std::time(nullptr)) + "\r\n";

    bool isHead = request_.method == "HEAD";
    bool hasBody = statusHasBody(response_.status);
    std::uint64_t length = hasBody ? response_.bodyLength() : 0;
    if (hasBody && !hasLength && (!isHead || length > 0 || response_.file)) {
      head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (!keepAlive) {
      head += "Connection: close\r\n";
    } else if (request_.version < 11) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";

    bool sendBody = hasBody && !isHead && length > 0;
    if (sendBody && !response_.file) {
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response_.body)};
      auto [ec, n] = co_await asio::async_write(*stream_, buffers, kAwait);
      co_return !ec && keepAlive;
    }
    bool headSent = co_await writeRaw(head);
    if (!headSent) co_return false;
    if (sendBody) {
      bool fileSent = co_await writeFile(*response_.file);
      if (!fileSent) co_return false;
    }
    co_return keepAlive;
  }

  asio::awaitable<bool> writeFile(const FileSpan& file) {
    std::string chunk;
    std::uint64_t offset = file.offset;
    std::uint64_t end = file.offset + file.length;
    while (offset < end) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, end - offset)));
      ssize_t got = ::pread(file.fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
      if (got <= 0) co_return false;  // the file shrank or failed: the length sent can no longer be met
      chunk.resize(static_cast<std::size_t>(got));
      offset += static_cast<std::uint64_t>(got);
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(chunk), kAwait);
      if (ec) co_return false;
    }
    co_return true;
  }

  // Sends a bodyless failure, "431 Request Header Fields Too Large" and the like.
  asio::awaitable<bool> answerPlain(std::string_view statusAndText) {
    unsigned status = 0;
    std::from_chars(statusAndText.data(), statusAndText.data() + std::min<std::size_t>(3, statusAndText.size()), status);
    router_.countAnswer(route_, status);
    co_return co_await writeRaw(plainFailure(statusAndText));
  }

  asio::awaitable<bool> writeRaw(std::string bytes) {
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(bytes), kAwait);
    co_return !ec;
  }

  // Half-closes and drains what the client still sends for a moment, so that the kernel does
  // not answer unread bytes with a reset that would destroy our last response in flight.
  asio::awaitable<void> closeGracefully() {
    beast::error_code ignored;
    auto& socket = stream_->socket();
    if (!socket.is_open()) co_return;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    stream_->expires_after(std::chrono::milliseconds(500));
    std::array<char, 16 * 1024> sink;
    std::size_t drained = 0;
    while (drained < 4 * 1024 * 1024) {
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(sink), kAwait);
      if (ec) break;
      drained += n;
    }
    socket.close(ignored);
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
  const Router& router_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  HttpRequest request_;
  HttpResponse response_;
  bool upgraded_ = false;
  const Route* route_ = nullptr;  // the route that took the request being served
  std::uint64_t served_ = 0;      // requests whose head arrived
  const std::chrono::milliseconds headerTimeout_;
  const TrustedProxies* const trustedProxies_;
  const KnownHosts* const knownHosts_;
  RequestMemory* const requestMemory_;
  base::PagesMemory* const pagesMemory_;
  asio::ip::address peer_;
  std::shared_ptr<CloseHandle> closeHandle_;
  RequestMemory::Holder holder_;
  std::size_t declared_ = 0;  // the body's declared length, taken by the parser in one piece
  bool readNow_ = false;      // the next read may take what the socket has without waiting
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
