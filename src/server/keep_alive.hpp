#pragma once
// The pages' keep-alive: one timer for the whole room, rather than one per page, walks the pages
// every interval. Each page's part runs under its own lock and its writer on its own strand, so
// the timer may run on any thread of the pool.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "chat/hub.hpp"
#include "server/ticker.hpp"

namespace palaverly::server {

// Pings every page of `hub` each `interval`, from now on until the ticker is stopped.
std::unique_ptr<Ticker> startKeepAlive(boost::asio::io_context& ioc, chat::Hub& hub,
                                       std::chrono::milliseconds interval);

}  // namespace palaverly::server
