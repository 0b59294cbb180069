/*
 * Runs a callback over and over on one strand: arm() waits, ticks and calls itself again, until
 * stop() sets a flag that makes it signal the end instead.
 */
#include "server/ticker.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/done_signal.hpp"

namespace palaverly::server {

Ticker::Ticker(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration interval,
               std::function<void()> tick)
    : strand_(boost::asio::make_strand(executor)),
      timer_(strand_),
      interval_(interval),
      tick_(std::move(tick)),
      ended_(base::DoneSignal::make(executor)) {
  boost::asio::post(strand_, [this] { arm(); });
}

Ticker::~Ticker() = default;

void Ticker::arm() {
  if (stopped_) {
    ended_->set();
    return;
  }
  timer_.expires_after(interval_);
  timer_.async_wait(boost::asio::bind_executor(strand_, [this](const boost::system::error_code&) {
    // A cancelled wait is the stop's: stopped_ is set then.
    if (!stopped_) tick_();
    arm();
  }));
}

boost::asio::awaitable<bool> Ticker::stop(std::chrono::steady_clock::duration bound) {
  boost::asio::post(strand_, [this] {
    // Set before the cancel and on the strand, so a wait handler that is already queued, which
    // cancel() can no longer reach, skips its tick too and lets arm() set ended_.
    stopped_ = true;
    timer_.cancel();
  });
  co_return co_await ended_->wait(bound);
}

}  // namespace palaverly::server
