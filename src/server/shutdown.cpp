#include "server/shutdown.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "base/done_signal.hpp"
#include "base/process_log.hpp"
#include "base/spawn_detached.hpp"

namespace palaverly::server {
namespace {

namespace asio = boost::asio;

// What a page closed for good past the drain is given to leave the room: its socket is closed
// on its strand at once.
constexpr std::chrono::milliseconds kLeaveAfterClose{200};

asio::awaitable<void> stopServer(asio::io_context& ioc, StopSteps& steps, int signalNumber) {
  base::logLine("palaverly stopping: signal " + std::to_string(signalNumber));
  co_await steps.runLastFirst();
  // Whatever is still queued (a part that passed its bound) is destroyed with the handlers once
  // run() has joined the threads.
  ioc.stop();
}

}  // namespace

asio::awaitable<void> StopSteps::runLastFirst() {
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    // Not written inside the co_await: see WorkPool::run.
    auto stopped = step->second();
    const bool ended = co_await std::move(stopped);
    if (!ended) base::logLine("stop: " + step->first + " did not end in time");
  }
}

StopOnSignal::StopOnSignal(asio::io_context& ioc, StopSteps& steps)
    : ioc_(ioc), steps_(steps), signals_(ioc, SIGTERM, SIGINT) {
  awaitSignal();
}

StopOnSignal::~StopOnSignal() {
  // The set gives the signals back to their default, which would end the process with a
  // status of 143 or 130: blocked here, the one thread left, they stay pending until the
  // process has exited, and are ignored should anything unblock them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  boost::system::error_code ignored;
  signals_.clear(ignored);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
}

void StopOnSignal::awaitSignal() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signalNumber) {
    if (ec) return;
    // A second signal during the stop is taken here and ignored rather than ending the process
    // uncleanly.
    if (!std::exchange(stopping_, true)) {
      base::spawnDetached(ioc_.get_executor(), stopServer(ioc_, steps_, signalNumber), "stop on signal");
    }
    awaitSignal();
  });
}

asio::awaitable<bool> closeEveryPage(chat::Hub& hub, std::chrono::steady_clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  const std::vector<std::shared_ptr<base::FrameSink>> pages = hub.closeAllPages();
  auto allLeft = base::DoneSignal::make(executor);
  hub.whenEveryPageHasLeft([allLeft] { allLeft->set(); });
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  if (co_await allLeft->wait(left)) co_return true;
  // A page that reads nothing would hold the stop for good: its queue goes, its socket closes.
  for (const auto& page : pages) page->close();
  auto closed = base::DoneSignal::make(executor);
  hub.whenEveryPageHasLeft([closed] { closed->set(); });
  co_await closed->wait(kLeaveAfterClose);
  co_return false;
}

}  // namespace palaverly::server
