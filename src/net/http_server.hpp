#pragma once
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/pages_memory.hpp"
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
  // null: serveHttp makes its own.
  RequestMemory* requestMemory = nullptr;
  // Whose X-Forwarded-For and X-Forwarded-Proto are believed.
  TrustedProxies trustedProxies = TrustedProxies::parse(kDefaultTrustedProxies).value();
  // The names a request's Host may carry besides IP literals and localhost.
  KnownHosts knownHosts = KnownHosts::ofThisMachine();
};

// Listens on `port` on every interface (IPv6 and IPv4) and serves every connection with
// `router`, running `ioc` on a pool of `threads` threads (tasks that others spawned on it run
// there too). Returns only when listening fails, with the error's text.
std::string serveHttp(boost::asio::io_context& ioc, const std::string& port, const Router& router, unsigned threads,
                      ServeOptions options = {});

// Closes the listener serveHttp keeps on `ioc`, for a stop of the server: new connections are
// refused from then on, while those already open go on. Safe from any thread; nothing happens
// when no listener is open.
void stopAccepting(boost::asio::io_context& ioc);

}  // namespace palaverly::net
