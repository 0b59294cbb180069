#include "server/shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/process_log.hpp"
#include "base/spawn_detached.hpp"
#include "net/http_server.hpp"

namespace palaverly::server {
namespace {

namespace asio = boost::asio;

// How often the stop looks whether every page is done.
constexpr std::chrono::milliseconds kDrainPoll{20};

asio::awaitable<void> stopServer(asio::io_context& ioc, chat::Hub& hub, int signalNumber,
                                 std::function<void()> lastWrites) {
  base::logLine("palaverly stopping: signal " + std::to_string(signalNumber));
  net::stopAccepting(ioc);
  const auto deadline = asio::steady_timer::clock_type::now() + kStopDrain;
  // A page is done when nothing holds it but this list: its session has ended and its writer
  // has let go, the close frame written or the page given up.
  const std::vector<std::shared_ptr<base::FrameSink>> pages = hub.closeAllPages();
  const auto done = [&pages] {
    return std::all_of(pages.begin(), pages.end(), [](const auto& page) { return page.use_count() == 1; });
  };
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!done() && asio::steady_timer::clock_type::now() < deadline) {
    poll.expires_after(kDrainPoll);
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  hub.stopLogging();
  if (lastWrites) lastWrites();
  // Neither destructors nor exit handlers run: other threads (agent turns, pages) are still
  // at work on the objects they would destroy. The process log is written unbuffered.
  ::_exit(0);
}

}  // namespace

void stopCleanlyOnSignal(asio::io_context& ioc, chat::Hub& hub, std::function<void()> lastWrites) {
  // The set lives as long as the process: its handler keeps it, and a second signal during
  // the stop is taken by it and ignored rather than ending the process uncleanly.
  auto signals = std::make_shared<asio::signal_set>(ioc, SIGTERM, SIGINT);
  signals->async_wait([signals, &ioc, &hub, lastWrites = std::move(lastWrites)](const boost::system::error_code& ec,
                                                                               int signalNumber) {
    if (ec) return;
    base::spawnDetached(ioc.get_executor(), stopServer(ioc, hub, signalNumber, lastWrites), "stop on signal");
  });
}

}  // namespace palaverly::server
