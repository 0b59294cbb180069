#pragma once
// A service that does one thing every interval (the pages' pings, the look at the users file,
// the memory watch) and ends when the server stops: a timer on a strand of its own, so that
// its stop never races its wait.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace palaverly::base {
class DoneSignal;
}

namespace palaverly::server {

class Ticker {
 public:
  // Runs `tick` on `executor` every `interval`, counted from the end of the tick before, from
  // now on until stop().
  Ticker(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration interval,
         std::function<void()> tick);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  // No tick starts from now on; completes once a tick under way has ended and the timer is let
  // go (true), or after `bound` (false).
  boost::asio::awaitable<bool> stop(std::chrono::steady_clock::duration bound);

 private:
  void arm();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;  // on strand_ only
  const std::chrono::steady_clock::duration interval_;
  const std::function<void()> tick_;
  bool stopped_ = false;  // on strand_
  std::shared_ptr<base::DoneSignal> ended_;
};

}  // namespace palaverly::server
