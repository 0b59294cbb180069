#pragma once
// A completion that any thread may signal and one coroutine awaits with a bound: the stop of a
// service that ends on other threads (the last page to leave, the last connection's task) hands
// its callback a signal, and the stop waits for it without looking at the service in a loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

namespace palaverly::base {

class DoneSignal : public std::enable_shared_from_this<DoneSignal> {
 public:
  static std::shared_ptr<DoneSignal> make(const boost::asio::any_io_executor& executor) {
    return std::shared_ptr<DoneSignal>(new DoneSignal(executor));
  }

  // From any thread, any number of times; the first counts.
  void set() { channel_.try_send(boost::system::error_code{}); }

  // True once set() has been called, false when `bound` passed first. By one coroutine at a
  // time; after false it may be awaited again.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration bound) {
    auto self = shared_from_this();
    timer_.expires_after(bound);
    timer_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->channel_.cancel();
    });
    auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    timer_.cancel();
    co_return !ec;
  }

 private:
  explicit DoneSignal(const boost::asio::any_io_executor& executor) : channel_(executor, 1), timer_(executor) {}

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  boost::asio::steady_timer timer_;  // used by the awaiting coroutine only
};

}  // namespace palaverly::base
