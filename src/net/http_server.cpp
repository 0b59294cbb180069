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
#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/process_log.hpp"
#include "base/result.hpp"
#include "base/done_signal.hpp"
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

}  // namespace

// The accept loop and every connection's task while it runs (a page's ends with its upgrade),
// so that a stop knows when the last has ended. A task's frame that the io_context destroys
// unfinished counts as ended too.
class ConnectionTasks {
 public:
  class Running {
   public:
    explicit Running(std::shared_ptr<ConnectionTasks> tasks) : tasks_(std::move(tasks)) { tasks_->started(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { tasks_->ended(); }

   private:
    std::shared_ptr<ConnectionTasks> tasks_;
  };

  // Runs `done` once no task is left: at once, or on the thread of the last to end.
  void whenNoneLeft(std::function<void()> done) {
    {
      std::lock_guard lock(mu_);
      if (running_ != 0) {
        whenNone_ = std::move(done);
        return;
      }
    }
    done();
  }

 private:
  void started() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void ended() {
    std::function<void()> done;
    {
      std::lock_guard lock(mu_);
      if (--running_ == 0) done = std::exchange(whenNone_, nullptr);
    }
    if (done) done();
  }

  std::mutex mu_;
  std::size_t running_ = 0;
  std::function<void()> whenNone_;
};

namespace {

asio::awaitable<void> serveCounted(tcp::socket socket, const Router& router, ConnectionOptions options,
                                   std::shared_ptr<ConnectionTasks> tasks) {
  const ConnectionTasks::Running running(std::move(tasks));
  co_await serveConnection(std::move(socket), router, options);
}

bool isTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM || ec.value() == ETIMEDOUT;
}

bool isOutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

// How often a stop closes again the connections that were inside a handler at its close.
constexpr std::chrono::milliseconds kCloseAgain{20};

// Connections closed at once when descriptors run out: enough for a few pages to get in.
constexpr std::size_t kShedPerRetry = 4;

// Accepts until the listener fails for good. Running out of descriptors is waited out, after
// closing unfinished requests to make room: a page that wants in matters more than a request
// that is idle or not done.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const Router& router, std::string& failure,
                                 asio::io_context& ioc, ConnectionOptions options,
                                 std::shared_ptr<ConnectionTasks> tasks) {
  const ConnectionTasks::Running running(tasks);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, accepted] =
        co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor.is_open()) co_return;  // HttpServer::stopAccepting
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
    base::spawnDetachedDescribed(connectionExecutor, serveCounted(std::move(socket), router, options, tasks), [peer] {
      return "connection from " + peer.address().to_string() + ":" + std::to_string(peer.port());
    });
  }
}

}  // namespace

HttpServer::HttpServer(asio::io_context& ioc, tcp::acceptor acceptor, const Router& router, std::string port,
                       ServeOptions options)
    : ioc_(ioc),
      acceptor_(std::move(acceptor)),
      acceptStrand_(asio::make_strand(ioc)),
      router_(router),
      port_(std::move(port)),
      options_(std::move(options)),
      ownMemory_(options_.requestMemory ? 0 : options_.memory),
      memory_(options_.requestMemory ? *options_.requestMemory : ownMemory_),
      tasks_(std::make_shared<ConnectionTasks>()) {}

HttpServer::~HttpServer() = default;

base::Result<std::unique_ptr<HttpServer>> HttpServer::listen(asio::io_context& ioc, const std::string& port,
                                                             const Router& router, ServeOptions options) {
  auto acceptor = openListener(ioc, port);
  if (!acceptor) return std::move(acceptor).error();
  return std::unique_ptr<HttpServer>(new HttpServer(ioc, std::move(*acceptor), router, port, std::move(options)));
}

base::Result<void> HttpServer::run(unsigned threads) {
  const ConnectionOptions connectionOptions{options_.headerTimeout, &memory_, options_.pagesMemory,
                                            &options_.trustedProxies, &options_.knownHosts};
  base::spawnDetached(acceptStrand_, acceptLoop(acceptor_, router_, failure_, ioc_, connectionOptions, tasks_),
                      "accept loop on :" + port_);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  for (auto& thread : pool) thread.join();
  // Written by the accept loop before it stopped the io_context, on a thread joined above.
  if (!failure_.empty()) return base::failure(failure_);
  return {};
}

void HttpServer::stopAccepting() {
  // On the accept loop's strand, never while the loop is using the listener.
  asio::post(acceptStrand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

asio::awaitable<bool> HttpServer::stop(std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  stopAccepting();
  auto done = base::DoneSignal::make(co_await asio::this_coro::executor);
  tasks_->whenNoneLeft([done] { done->set(); });
  // A connection whose handler runs when it is closed is spared, answers, and goes back to
  // reading: the close is made again, at kCloseAgain, until every task has ended.
  for (;;) {
    memory_.closeAll();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    if (co_await done->wait(std::min<std::chrono::steady_clock::duration>(kCloseAgain, deadline - now))) {
      co_return true;
    }
  }
}

}  // namespace palaverly::net
