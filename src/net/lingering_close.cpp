/*
 * Ends a connection in two ways that share one drain and differ only in how long and how much they
 * read. The sending side is shut, incoming bytes are discarded within the bounds, and the stream
 * is closed.
 */
#include "net/lingering_close.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr auto kLingerAfterRefusal = std::chrono::seconds(30);
constexpr std::size_t kDrainAfterRefusal = 64 * 1024 * 1024;
constexpr auto kLingerOnClose = std::chrono::milliseconds(500);
constexpr std::size_t kDrainOnClose = 4 * 1024 * 1024;

// Half-closes, then reads and drops what comes until `limit` bytes, `linger`, an error or the
// client's own close.
asio::awaitable<void> drainAndClose(beast::tcp_stream& stream, std::chrono::steady_clock::duration linger,
                                    std::size_t limit) {
  beast::error_code ignored;
  auto& socket = stream.socket();
  if (!socket.is_open()) co_return;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Set once, before the loop: the deadline covers all reads together, so a client that trickles
  // bytes cannot extend it.
  stream.expires_after(linger);
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  // The limit is checked between reads, so the last one may pass it by just under 16 KiB.
  while (drained < limit) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
    // The client's close and the expired deadline both arrive here as errors.
    if (ec) break;
    drained += n;
  }
  stream.close();
}

}  // namespace

asio::awaitable<void> closeAfterRefusedBody(beast::tcp_stream& stream) {
  co_await drainAndClose(stream, kLingerAfterRefusal, kDrainAfterRefusal);
}

asio::awaitable<void> closeGracefully(beast::tcp_stream& stream) {
  co_await drainAndClose(stream, kLingerOnClose, kDrainOnClose);
}

}  // namespace palaverly::net
