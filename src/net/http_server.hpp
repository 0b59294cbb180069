#pragma once
#include <string>

#include "net/router.hpp"

namespace palaverly::net {

// Listens on `port` on every interface (IPv6 and IPv4) and serves every connection with
// `router`, on a pool of `threads` threads. Returns only when listening fails, with the
// error's text.
std::string serveHttp(const std::string& port, const Router& router, unsigned threads);

}  // namespace palaverly::net
