#include "server/keep_alive.hpp"

namespace palaverly::server {

std::unique_ptr<Ticker> startKeepAlive(boost::asio::io_context& ioc, chat::Hub& hub,
                                       std::chrono::milliseconds interval) {
  // Counted from the end of the round before: a round that runs late must not make the next
  // one follow at once, or pages would be closed for not answering a ping just sent.
  return std::make_unique<Ticker>(ioc.get_executor(), interval, [&hub] { hub.pingPages(); });
}

}  // namespace palaverly::server
