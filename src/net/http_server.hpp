#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/pages_memory.hpp"
#include "base/result.hpp"
#include "net/client_address.hpp"
#include "net/request_memory.hpp"
#include "net/request_origin.hpp"
#include "net/router.hpp"

namespace palaverly::net {

struct ServeOptions {
  // A head must arrive whole within this, and a body may go this long without a byte.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(60)};
  // The bytes unfinished requests, and the frames pages have sent in part, may hold across all
  // connections; 0: no bound.
  std::size_t memory = 64 * 1024 * 1024;
  // The account of the bytes queued for pages, which the hub's blocks count in; null: none.
  base::PagesMemory* pagesMemory = nullptr;
  // The account of unfinished requests, when the caller keeps it (`memory` is then its bound);
  // null: the server makes its own.
  RequestMemory* requestMemory = nullptr;
  // Whose X-Forwarded-For and X-Forwarded-Proto are believed.
  TrustedProxies trustedProxies = TrustedProxies::parse(kDefaultTrustedProxies).value();
  // The names a request's Host may carry besides IP literals and localhost.
  KnownHosts knownHosts = KnownHosts::ofThisMachine();
};

class ConnectionTasks;

// The listener on every interface (IPv6 and IPv4) and the connections it accepted.
class HttpServer {
 public:
  // Listens on `port`; fails with the error's text ("listen tcp :80: bind: ...").
  static base::Result<std::unique_ptr<HttpServer>> listen(boost::asio::io_context& ioc, const std::string& port,
                                                          const Router& router, ServeOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves every connection with the router, running `ioc` on a pool of `threads` threads, this
  // one among them (tasks that others spawned on it run there too), until the io_context stops:
  // fails with the error's text when accepting failed for good, which stops it.
  base::Result<void> run(unsigned threads);

  // New connections are refused from now on, while those already open go on. Any thread.
  void stopAccepting();

  // For a stop of the server, once the pages have been closed: stops accepting, closes every
  // connection that waits for a request or reads one (one whose handler runs closes after its
  // answer, if the bound lets it), and completes once the accept loop and every connection's
  // task have ended (true), or after `bound` (false).
  boost::asio::awaitable<bool> stop(std::chrono::steady_clock::duration bound);

 private:
  HttpServer(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor, const Router& router,
             std::string port, ServeOptions options);

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;  // on acceptStrand_ once run() has begun
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_;
  const Router& router_;
  const std::string port_;
  ServeOptions options_;
  RequestMemory ownMemory_;
  RequestMemory& memory_;
  std::shared_ptr<ConnectionTasks> tasks_;
  std::string failure_;
};

}  // namespace palaverly::net
