#pragma once
// The clean stop on SIGTERM and SIGINT: no new connections, every page closed as going away
// after what is queued for it, and the process ends with status 0 once the pages are done or
// after kStopDrain, whichever comes first; what is owed to files (the pad) is written last. Agent
// turns still running are abandoned with the process.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "chat/hub.hpp"

namespace palaverly::server {

// How long the pages' queued frames and close frames are given to go out.
inline constexpr std::chrono::seconds kStopDrain{2};

// Handles SIGTERM and SIGINT on `ioc` from now on; `lastWrites` runs just before the process ends.
void stopCleanlyOnSignal(boost::asio::io_context& ioc, chat::Hub& hub, std::function<void()> lastWrites);

}  // namespace palaverly::server
