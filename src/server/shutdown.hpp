#pragma once
// The clean stop on SIGTERM and SIGINT: no new connections, every page closed as going away
// after what is queued for it, then every other part of the server stopped, the last made
// first, each awaited to its end or its bound; the io_context stops after the last, so that
// run() joins its threads and returns.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chat/hub.hpp"

namespace palaverly::server {

// How long the pages' queued frames and close frames are given to go out.
inline constexpr std::chrono::seconds kStopDrain{2};

// The stops of the server's parts, added as the parts are made and run the other way round.
class StopSteps {
 public:
  // True when the part ended within its bound. A step past its bound is logged by `name`, and
  // what it left is destroyed with the io_context's handlers at the end.
  using Step = std::function<boost::asio::awaitable<bool>()>;

  void add(std::string name, Step step) { steps_.emplace_back(std::move(name), std::move(step)); }

  // The last added first, each once the one before has completed.
  boost::asio::awaitable<void> runLastFirst();

 private:
  std::vector<std::pair<std::string, Step>> steps_;
};

// From its construction on, the first SIGTERM or SIGINT logs "palaverly stopping: signal N",
// runs `steps` and stops `ioc`; any signal after it is ignored, to the end of the process.
class StopOnSignal {
 public:
  StopOnSignal(boost::asio::io_context& ioc, StopSteps& steps);
  // Once no other thread runs: the signals stay ignored after the set is gone.
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

 private:
  void awaitSignal();

  boost::asio::io_context& ioc_;
  StopSteps& steps_;
  boost::asio::signal_set signals_;  // touched by its own handler only, one wait at a time
  bool stopping_ = false;
};

// The pages' part of the stop: every page is sent its close (1001) behind what is queued for
// it; completes once every page's session has ended (true) or, past `deadline`, after the
// pages still there have been closed for good (false).
boost::asio::awaitable<bool> closeEveryPage(chat::Hub& hub, std::chrono::steady_clock::time_point deadline);

}  // namespace palaverly::server
