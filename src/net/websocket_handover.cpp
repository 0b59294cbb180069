#include "net/websocket_handover.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <string_view>

#include "net/websocket_socket_connection.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<WebSocketConnection>>> handOverToWebSocket(
    tcp::socket socket, std::string early, std::string answer, RequestMemory* requestMemory,
    base::PagesMemory* pagesMemory) {
  // The answer is small and the socket has sent nothing else: it goes out at once from this
  // thread, and the page's history can follow it from here too. Only a socket that does not
  // take it whole is waited for.
  std::size_t sent = 0;
  auto failure = sendNow(socket, answer, sent);
  if (!failure && sent < answer.size()) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer.data() + sent, answer.size() - sent),
                                              asio::as_tuple(asio::use_awaitable));
    failure = ec;
  }
  if (failure) co_return base::failure(failure.message());
  co_return makeWebSocketConnection(std::move(socket), std::move(early), requestMemory, pagesMemory);
}

}  // namespace palaverly::net
