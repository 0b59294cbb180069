#pragma once
// The pages' keep-alive: one timer for the whole room, rather than one per page, walks the pages
// every interval. Each page's part runs under its own lock and its writer on its own strand, so
// the timer may run on any thread of the pool.
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "chat/hub.hpp"

namespace palaverly::server {

// Pings every page of `hub` each `interval`, from now on while `ioc` runs.
void startKeepAlive(boost::asio::io_context& ioc, chat::Hub& hub, std::chrono::milliseconds interval);

}  // namespace palaverly::server
