#include "net/http_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/process_log.hpp"
#include "base/result.hpp"
#include "base/spawn_detached.hpp"
#include "net/http_connection.hpp"
#include "net/request_memory.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The port number of a port text: decimal, or a service name such as "http".
base::Result<unsigned short> resolvePort(const std::string& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  bool allDigits = !port.empty() && ec == std::errc{} && end == port.data() + port.size();
  if (allDigits || (!port.empty() && (port[0] == '-' || port[0] == '+'))) {
    if (!allDigits || value > 65535) return base::failure("listen tcp: address " + port + ": invalid port");
    return static_cast<unsigned short>(value);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(nullptr, port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return base::failure("listen tcp: lookup tcp/" + port + ": unknown port");
  }
  unsigned short number = ntohs(reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_port);
  ::freeaddrinfo(found);
  return number;
}

// Every interface: one dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
base::Result<tcp::acceptor> openListener(asio::io_context& ioc, const std::string& port) {
  auto number = resolvePort(port);
  if (!number) return std::move(number).error();
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), *number);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(tcp::v4(), *number);
    acceptor.open(tcp::v4(), ec);
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return base::failure("listen tcp :" + port + ": bind: " + base::lowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::failure("listen tcp :" + port + ": listen: " + base::lowerFirst(ec.message()));
  return acceptor;
}

// Small chat frames go out at once rather than waiting on Nagle's algorithm, and pages that
// vanish without a word (a laptop put to sleep) are found out by the kernel.
void tuneConnection(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Where stopAccepting finds the listener of an io_context, and the strand its accept loop runs
// on: the listener is closed there, never while the loop is using it.
class ListenerRegistry final : public asio::execution_context::service {
 public:
  using key_type = ListenerRegistry;
  static inline asio::execution_context::id id;
  explicit ListenerRegistry(asio::execution_context& context) : service(context) {}

  void set(tcp::acceptor* acceptor, std::optional<asio::strand<asio::io_context::executor_type>> strand) {
    std::lock_guard lock(mutex_);
    acceptor_ = acceptor;
    strand_ = std::move(strand);
  }

  void close() {
    std::lock_guard lock(mutex_);
    if (!acceptor_) return;
    asio::post(*strand_, [acceptor = acceptor_] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  tcp::acceptor* acceptor_ = nullptr;
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
};

bool isTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM || ec.value() == ETIMEDOUT;
}

bool isOutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

// Connections closed at once when descriptors run out: enough for a few pages to get in.
constexpr std::size_t kShedPerRetry = 4;

// Accepts until the listener fails for good. Running out of descriptors is waited out, after
// closing unfinished requests to make room: a page that wants in matters more than a request
// that is idle or not done.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const Router& router, std::string& failure,
                                 asio::io_context& ioc, ConnectionOptions options) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, accepted] =
        co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor.is_open()) co_return;  // stopAccepting
      if (!isTemporary(ec)) {
        failure = "accept tcp: " + base::lowerFirst(ec.message());
        ioc.stop();
        co_return;
      }
      const bool shed = isOutOfDescriptors(ec) && options.memory->shed(kShedPerRetry) > 0;
      // The closes run on their connections' strands; the descriptors come free a moment later.
      if (shed) {
        delay = std::chrono::milliseconds(5);
      } else {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      }
      base::logLine("http: Accept error: " + base::lowerFirst(ec.message()) + "; retrying in " +
                    std::to_string(delay.count()) + "ms");
      backoff.expires_after(delay);
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    // Each connection runs on a strand of its own, which its WebSocket writer shares.
    tcp::socket socket(std::move(accepted));
    tuneConnection(socket);
    auto connectionExecutor = socket.get_executor();
    boost::system::error_code ignored;
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    base::spawnDetachedDescribed(connectionExecutor, serveConnection(std::move(socket), router, options), [peer] {
      return "connection from " + peer.address().to_string() + ":" + std::to_string(peer.port());
    });
  }
}

}  // namespace

void stopAccepting(asio::io_context& ioc) {
  if (asio::has_service<ListenerRegistry>(ioc)) asio::use_service<ListenerRegistry>(ioc).close();
}

std::string serveHttp(asio::io_context& ioc, const std::string& port, const Router& router, unsigned threads,
                      ServeOptions options) {
  auto acceptor = openListener(ioc, port);
  if (!acceptor) return std::move(acceptor.error().message);
  std::string failure;
  RequestMemory ownMemory(options.requestMemory ? 0 : options.memory);
  RequestMemory& memory = options.requestMemory ? *options.requestMemory : ownMemory;

  auto acceptStrand = asio::make_strand(ioc);
  auto& listeners = asio::use_service<ListenerRegistry>(ioc);
  listeners.set(&*acceptor, acceptStrand);
  const ConnectionOptions connectionOptions{options.headerTimeout, &memory, options.pagesMemory,
                                            &options.trustedProxies, &options.knownHosts};
  base::spawnDetached(acceptStrand, acceptLoop(*acceptor, router, failure, ioc, connectionOptions),
                      "accept loop on :" + port);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& thread : pool) thread.join();
  listeners.set(nullptr, std::nullopt);
  return failure;
}

}  // namespace palaverly::net
