#include "net/request_reader.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>

#include "base/metrics.hpp"
#include "net/http_connection.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A read buffer larger than this after a request is given back: an idle keep-alive connection
// should not keep the room a large head or body once needed.
constexpr std::size_t kKeptBuffer = 64 * 1024;
// The most one read of a request takes in.
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

RequestReader::RequestReader(beast::tcp_stream& stream, std::chrono::milliseconds headerTimeout, RequestMemory* memory)
    : stream_(stream), headerTimeout_(headerTimeout) {
  if (!memory) return;
  closeHandle_ = std::make_shared<CloseHandle>(CloseHandle{stream.get_executor(), &stream});
  // One that has read its request by then (a page in its upgrade, a handler answering) holds
  // nothing any more and is let be; one that has gone or become a WebSocket is never touched.
  holder_ = memory->enter([handle = closeHandle_] {
    asio::post(handle->strand, [handle] {
      if (handle->stream && handle->reading) {
        handle->stream->close();
        handle->closed = true;
        base::Metrics::add(base::metrics().unfinishedRequestsClosed);
      }
    });
  });
}

RequestReader::~RequestReader() { forgetStream(); }

asio::awaitable<beast::error_code> RequestReader::readHead() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);
  setReading(true);
  declared_ = 0;
  readNow_ = true;
  stream_.expires_after(headerTimeout_);
  beast::error_code ec;
  for (;;) {
    ec = co_await readSome();
    if (ec || parser_->is_header_done()) break;
  }
  stream_.expires_never();
  if (ec) setReading(false);
  co_return ec;
}

asio::awaitable<beast::error_code> RequestReader::readBody(std::uint64_t limit) {
  parser_->body_limit(limit);
  // The parser takes room for a declared length at once: that room is counted before it is
  // taken.
  declared_ = static_cast<std::size_t>(parser_->content_length().value_or(0));
  while (!parser_->is_done()) {
    stream_.expires_after(headerTimeout_);
    auto ec = co_await readSome();
    stream_.expires_never();
    if (ec == beast::error::timeout) base::Metrics::add(base::metrics().requestDeadlineCloses);
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

void RequestReader::doneReading() {
  setReading(false);
  holder_.release();
}

void RequestReader::shrinkBuffer() {
  if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
}

void RequestReader::dropRequest() {
  parser_.reset();
  buffer_ = beast::flat_buffer();
}

std::string RequestReader::handOver() {
  // A WebSocket session holds no unfinished request and has no request deadline.
  forgetStream();
  holder_.reset();
  auto early = buffer_.data();
  std::string earlyBytes(static_cast<const char*>(early.data()), early.size());
  buffer_ = beast::flat_buffer();
  parser_.reset();
  // The account's handle has nothing left to close.
  closeHandle_.reset();
  return earlyBytes;
}

// Parses what is buffered and, while that is not enough, reads once more; each read is
// counted before it is made. The library's own read would gather a whole head before
// returning, out of the account's sight.
asio::awaitable<beast::error_code> RequestReader::readSome() {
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
      auto [waited, got] = co_await stream_.async_read_some(room, kAwait);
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
std::pair<beast::error_code, std::size_t> RequestReader::receiveNow(asio::mutable_buffer room) {
  if (!readNow_) return {asio::error::would_block, 0};
  readNow_ = false;
  for (;;) {
    const ssize_t n = ::recv(stream_.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) return {{}, static_cast<std::size_t>(n)};
    if (n == 0) return {asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
    return {beast::error_code(errno, boost::system::system_category()), 0};
  }
}

void RequestReader::setReading(bool reading) {
  if (closeHandle_) closeHandle_->reading = reading;
}

void RequestReader::forgetStream() {
  if (closeHandle_) closeHandle_->stream = nullptr;
}

}  // namespace palaverly::net
