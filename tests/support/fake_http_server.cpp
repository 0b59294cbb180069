/*
 * Runs an HTTP/1.1 server for tests on a single background thread, as Asio coroutines over plain
 * TCP or TLS. The accept loop starts one coroutine per connection, and that coroutine reads a
 * request, records it, asks the handler for an answer and delivers it, then repeats while the
 * connection may stay open. The fields of the answer steer delivery: pauses, pieces, stalls,
 * resets and raw bytes are all decided there. Test threads and the server thread meet in the
 * recorder's counters and request list, guarded by one mutex, with a condition variable waking the
 * waiting calls. The destructor must stop the loop and join the thread before the coroutines are
 * destroyed.
 */
#include "fake_http_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace palaverly::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so each await below
// can treat a dropped connection as an ordinary outcome.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// 2 << 20 is 2,097,152 bytes. A head that reaches this size without its blank line makes the read
// fail, and the connection ends without an answer.
constexpr std::size_t kHeadLimit = 2 << 20;

// The certificates are committed next to this file.
std::filesystem::path certificateDir() { return std::filesystem::path(__FILE__).parent_path() / "certs"; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The unsigned char parameters matter: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be. Texts of different lengths compare unequal.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The request line and fields of `head`; false when it is not a request.
bool parseHead(std::string_view head, RecordedRequest& request) {
  // `head` must contain at least one CRLF, since the offset of the fields is computed from it. It
  // may view `request.head`, so that member must not change while parsing.
  auto lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  auto firstBlank = line.find(' ');
  auto lastBlank = line.rfind(' ');
  // Two distinct blanks are required. For "GET /a HTTP/1.1" they are at 3 and 6, so the target is
  // the 6 - 3 - 1 = 2 characters from index 4, "/a". The version is not checked.
  if (firstBlank == std::string_view::npos || firstBlank == lastBlank) return false;
  request.method = std::string(line.substr(0, firstBlank));
  request.target = std::string(line.substr(firstBlank + 1, lastBlank - firstBlank - 1));
  std::string_view rest = head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    // The blank line that ends the head shows up as an empty field.
    if (field.empty()) break;
    auto colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(trimBlanks(field.substr(colon + 1))));
  }
  return true;
}

// An absent field means no body, so 0. Nothing is returned for a value that is not wholly a
// decimal number, such as "12x" or "-1", or that overflows size_t. With repeated fields the first
// one counts.
std::optional<std::size_t> contentLength(const RecordedRequest& request) {
  std::string value = request.header("Content-Length");
  if (value.empty()) return 0;
  std::size_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return length;
}

bool asksToClose(const RecordedRequest& request) {
  for (const auto& value : request.headerValues("Connection")) {
    if (equalsIgnoringCase(value, "close")) return true;
  }
  return false;
}

std::string responseHead(const FakeAnswer& answer) {
  std::string head =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reasonPhrase(answer.status)) + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : answer.headers) {
    // A framing header from the handler suppresses the computed one, even if its value does not
    // fit the body, so a test can send a wrong length on purpose.
    hasLength =
        hasLength || equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding");
    head += name + ": " + value + "\r\n";
  }
  if (!hasLength && answer.pieces.empty()) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (!hasLength && !answer.pieces.empty()) {
    // With cutShort the promise is one byte more than will be sent: pieces of 2 and 3 bytes give
    // Content-Length: 6, and the client waits for a sixth byte that never comes.
    std::size_t length = answer.cutShort ? 1 : 0;
    for (const auto& piece : answer.pieces) length += piece.size();
    head += answer.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                           : "Content-Length: " + std::to_string(length) + "\r\n";
  }
  head += "\r\n";
  return head;
}

// These overloads let the templates below reach the TCP socket of either kind of stream. For TLS
// this bypasses the encryption layer, so shutdown and close act on the bare connection.
tcp::socket& lowest(tcp::socket& socket) { return socket; }
tcp::socket& lowest(ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

// Suspends only the calling coroutine; other connections go on being served on the same thread.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(kAwait);
  (void)ec;
}

}  // namespace

struct FakeHttpServer::Impl {
  explicit Impl(FakeHttpServer& owner) : owner(owner), acceptor(ioc) {}

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      // Only an aborted accept or a closed acceptor ends the loop; after other errors it goes on
      // accepting.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      // Counted before the coroutine starts, so a connection still in its TLS handshake already
      // keeps waitUntilIdle() waiting. serve() and serveTls() undo the count.
      owner.connectionOpened();
      if (tls) {
        asio::co_spawn(ioc, serveTls(ssl::stream<tcp::socket>(std::move(socket), *tls)), asio::detached);
      } else {
        asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> serveTls(ssl::stream<tcp::socket> stream) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    // The stream moves into the callee, so its socket is gone before the connection is counted as
    // closed. A failed handshake skips the requests but is still counted as closed.
    if (!ec) co_await serveRequests(std::move(stream));
    owner.connectionClosed();
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    co_await serveRequests(std::move(socket));
    owner.connectionClosed();
  }

  // Requests one after another until one of them or its answer ends the connection.
  template <class Stream>
  asio::awaitable<void> serveRequests(Stream stream) {
    // Lives across requests: bytes read past one request are the start of the next when a client
    // pipelines.
    std::string buffer;
    for (;;) {
      auto [readError, headSize] =
          co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, kHeadLimit), "\r\n\r\n", kAwait);
      if (readError) co_return;
      RecordedRequest request;
      request.head = buffer.substr(0, headSize);
      buffer.erase(0, headSize);
      // A malformed head and an unusable Content-Length both end up as no length and get the 400
      // below. Such a request is never recorded, so waitForRequests() does not see it.
      auto length = parseHead(request.head, request) ? contentLength(request) : std::nullopt;
      if (!length) {
        co_await send(stream, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        co_return;
      }
      // Part of the body may have arrived with the head. With a length of 10 and 4 bytes buffered,
      // exactly 6 more are read, appended to those 4.
      if (buffer.size() < *length) {
        auto [bodyError, bodyBytes] = co_await asio::async_read(
            stream, asio::dynamic_buffer(buffer), asio::transfer_exactly(*length - buffer.size()), kAwait);
        (void)bodyBytes;
        if (bodyError) co_return;
      }
      request.body = buffer.substr(0, *length);
      buffer.erase(0, *length);

      const bool clientCloses = asksToClose(request);
      // Recorded before the handler runs, so a waiting test can see a request whose answer is
      // still delayed. record() takes its own copy, leaving `request` intact for the handler.
      owner.record(request);
      FakeAnswer answer = owner.answer(request);
      bool keepOpen = co_await deliver(stream, answer);
      // Called however delivery ended, to balance the increment in record(). During a stall
      // deliver() has not returned yet, so the request still counts as in flight.
      owner.answered();
      if (!keepOpen || clientCloses) break;
    }
    error_code ignored;
    // After a reset the socket is already closed; the error this gives is ignored.
    lowest(stream).shutdown(tcp::socket::shutdown_send, ignored);
  }

  template <class Stream>
  asio::awaitable<bool> send(Stream& stream, std::string_view bytes) {
    // Completes when all bytes are written or the write fails. `bytes` is only a view, so the
    // caller must keep its storage alive until then.
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), kAwait);
    (void)written;
    co_return !ec;
  }

  // Sends the answer; false when the connection must end after it.
  template <class Stream>
  asio::awaitable<bool> deliver(Stream& stream, const FakeAnswer& answer) {
    co_await pause(answer.delay);
    if (answer.closeWithoutAnswer) {
      if (answer.reset) resetConnection(stream);
      co_return false;
    }
    // Raw bytes win over pieces. cutShort and chunked have an effect only when there are pieces,
    // trickleBytes only when there are none.
    if (!answer.pieces.empty() && !answer.raw) {
      bool keepOpen = co_await deliverPieces(stream, answer);
      co_return keepOpen;
    }
    const std::string head = answer.raw ? std::string() : responseHead(answer);
    const std::string_view rest = answer.raw ? std::string_view(*answer.raw) : std::string_view(answer.body);
    if (!head.empty()) {
      bool sent = co_await send(stream, head);
      if (!sent) co_return false;
    }
    // For a 10-byte body with stallAfter 6 and trickleBytes 4, the limit is 6 and the loop sends 4
    // bytes, pauses, then sends 2. The head is not counted.
    const std::size_t limit = std::min(rest.size(), answer.stallAfter.value_or(rest.size()));
    const std::size_t piece = answer.trickleBytes > 0 ? answer.trickleBytes : std::max<std::size_t>(limit, 1);
    for (std::size_t offset = 0; offset < limit; offset += piece) {
      if (offset > 0) co_await pause(answer.trickleInterval);
      bool sent = co_await send(stream, rest.substr(offset, std::min(piece, limit - offset)));
      if (!sent) co_return false;
    }
    // Tests whether stallAfter is set, not whether it cut anything: a value beyond the body's size
    // still stalls after the whole body.
    if (answer.stallAfter) {
      if (answer.reset) {
        resetConnection(stream);
        co_return false;
      }
      co_await waitForClientToLeave(stream);
      co_return false;
    }
    co_return !answer.raw;
  }

  template <class Stream>
  asio::awaitable<bool> deliverPieces(Stream& stream, const FakeAnswer& answer) {
    if (!co_await send(stream, responseHead(answer))) co_return false;
    for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
      if (i > 0) co_await pause(answer.trickleInterval);
      const std::string& piece = answer.pieces[i];
      if (piece.empty() && answer.chunked) continue;  // an empty chunk would end the body
      char size[32];
      // Chunk sizes are hexadecimal: a piece of 26 bytes is announced as "1a". Sixteen digits,
      // CRLF and the terminator fit well within the buffer.
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      const std::string bytes = answer.chunked ? size + piece + "\r\n" : piece;
      if (!co_await send(stream, bytes)) co_return false;
    }
    // Must come before the last chunk is sent, as its absence is what leaves a chunked body
    // unfinished.
    if (answer.cutShort) co_return false;
    if (answer.stallAfter) {
      co_await waitForClientToLeave(stream);
      co_return false;
    }
    if (answer.chunked && !co_await send(stream, "0\r\n\r\n")) co_return false;
    co_return true;
  }

  // A zero linger time makes close send RST rather than FIN.
  template <class Stream>
  static void resetConnection(Stream& stream) {
    error_code ignored;
    // The option has to be set before the close, which is what acts on it.
    lowest(stream).set_option(asio::socket_base::linger(true, 0), ignored);
    lowest(stream).close(ignored);
  }

  // Reads and discards until the read fails, which is how the client's close or reset shows. Under
  // TLS it takes encrypted bytes straight from the socket, so the stream is unusable afterwards
  // and callers must end the connection.
  template <class Stream>
  asio::awaitable<void> waitForClientToLeave(Stream& stream) {
    char sink[512];
    for (;;) {
      auto [ec, size] = co_await lowest(stream).async_read_some(asio::buffer(sink), kAwait);
      (void)size;
      if (ec) co_return;
    }
  }

  FakeHttpServer& owner;
  // Declared before `ioc` so that it is destroyed after it: destroying `ioc` destroys suspended
  // coroutines whose TLS streams were made from this context.
  std::optional<ssl::context> tls;
  asio::io_context ioc;
  tcp::acceptor acceptor;
};

std::vector<std::string> RecordedRequest::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [fieldName, value] : headers) {
    if (equalsIgnoringCase(fieldName, name)) values.push_back(value);
  }
  return values;
}

std::string RecordedRequest::header(std::string_view name) const {
  auto values = headerValues(name);
  return values.empty() ? std::string() : values.front();
}

FakeAnswer respond(unsigned status, std::string body, FakeHeaders headers) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.headers = std::move(headers);
  return answer;
}

FakeAnswer eventStream(std::vector<std::string> pieces, bool chunked, std::chrono::milliseconds interval) {
  FakeAnswer answer;
  // The status stays at its default of 200. If `pieces` is empty, the answer goes out as an
  // ordinary empty body with Content-Length: 0, even when `chunked` is set.
  answer.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  answer.pieces = std::move(pieces);
  answer.chunked = chunked;
  answer.trickleInterval = interval;
  return answer;
}

std::string testCaFile() { return (certificateDir() / "ca.pem").string(); }

FakeHttpServer::FakeHttpServer(Handler handler, FakeTls tls)
    : handler_(std::move(handler)), tls_(tls != FakeTls::none), impl_(std::make_unique<Impl>(*this)) {
  if (tls_) {
    // The three certificates share one private key, so a replacement for any of them must be
    // issued for server.key.
    const char* certificate = tls == FakeTls::trusted     ? "server.pem"
                              : tls == FakeTls::otherHost ? "other-host.pem"
                                                          : "untrusted.pem";
    auto& context = impl_->tls.emplace(ssl::context::tls_server);
    context.use_certificate_chain_file((certificateDir() / certificate).string());
    context.use_private_key_file((certificateDir() / "server.key").string(), ssl::context::pem);
  }
  auto& acceptor = impl_->acceptor;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  // No SO_REUSEADDR: with it, the kernel may hand out for port 0 a port that a server under
  // test already listens on, and that server's connections would then come here.
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  // Port 0 lets the kernel choose, so the real number is known only after the bind. The socket
  // already listens here, so clients can connect as soon as the constructor returns.
  port_ = acceptor.local_endpoint().port();
  // Spawned before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Pending delays and stalls are not waited for, but a handler that is running must return before
  // the join can finish.
  impl_->ioc.stop();
  thread_.join();
  // Dropping the context destroys the suspended connections while the recorder still exists.
  impl_.reset();
}

std::string FakeHttpServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string FakeHttpServer::localhostUrl() const {
  return (tls_ ? "https://localhost:" : "http://localhost:") + std::to_string(port_);
}

void FakeHttpServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeHttpServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  // The predicate is checked first, so requests that came before the call count too.
  return arrived_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
}

void FakeHttpServer::record(RecordedRequest request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
    // The increment comes first, so the maximum includes this request: with two in flight, a third
    // makes it 3.
    mostAtOnce_ = std::max(mostAtOnce_, ++inFlight_);
  }
  arrived_.notify_all();
}

void FakeHttpServer::answered() {
  {
    std::lock_guard lock(mu_);
    --inFlight_;
  }
  arrived_.notify_all();
}

bool FakeHttpServer::waitUntilIdle(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  // Both counts are needed: a keep-alive connection between requests has nothing in flight but is
  // still open.
  return arrived_.wait_for(lock, deadline, [&] { return inFlight_ == 0 && openConnections_ == 0; });
}

void FakeHttpServer::connectionOpened() {
  // No notification here, since one more open connection cannot make a waiter's condition true.
  std::lock_guard lock(mu_);
  ++openConnections_;
}

void FakeHttpServer::connectionClosed() {
  {
    std::lock_guard lock(mu_);
    --openConnections_;
  }
  arrived_.notify_all();
}

std::size_t FakeHttpServer::mostAtOnce() const {
  std::lock_guard lock(mu_);
  return mostAtOnce_;
}

FakeAnswer FakeHttpServer::answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called outside it, so a handler may itself call setHandler() or
    // requestCount() without deadlock. A handler already running is unaffected by its replacement.
    handler = handler_;
  }
  return handler ? handler(request) : FakeAnswer{};
}

}  // namespace palaverly::testing
