#pragma once
// Threads for blocking work that must not hold a thread of the pages' io_context, such as a
// scan of the chat log: a few threads, and a bound on the jobs waiting for them. Past the bound
// a caller is turned away at once rather than queued, so that a burst of requests costs
// neither unbounded memory nor answers that come too late to matter.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace palaverly::base {

class WorkPool {
 public:
  WorkPool(std::size_t threads, std::size_t maxWaiting);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // Waits for the jobs running and those waiting.
  ~WorkPool();

  // For a stop of the server: every later run() is turned away as if the pool were full, and
  // this returns once the jobs running and those waiting have ended and the threads are gone.
  // Their callers are resumed as usual, through their own executors. Blocks the calling thread
  // for as long as the longest job left (a scan of one stretch of the log, a key check).
  void stop();

  // Runs `work()` on one of the pool's threads and resumes the awaiting coroutine on its own
  // executor with the result (or the exception `work` threw); nullopt, at once, when every
  // thread is busy and `maxWaiting` jobs already wait. Not a coroutine itself: GCC 12
  // miscompiles a lambda with captures inside a co_await expression, so none is written in one.
  template <typename Work>
  auto run(Work work) {
    using Result = std::optional<std::invoke_result_t<Work&>>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
        [this, work = std::move(work)](auto handler) mutable {
          const auto resume = [](auto handler, std::exception_ptr error, Result result) {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
              std::move(handler)(error, std::move(result));
            });
          };
          if (!admit()) {
            resume(std::move(handler), nullptr, std::nullopt);
            return;
          }
          boost::asio::post(pool_, [this, resume, work = std::move(work), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            Result result;
            try {
              result.emplace(work());
            } catch (...) {
              error = std::current_exception();
            }
            admitted_.fetch_sub(1, std::memory_order_relaxed);
            resume(std::move(handler), error, std::move(result));
          });
        },
        boost::asio::use_awaitable);
  }

  // Jobs running or waiting now.
  std::size_t load() const { return admitted_.load(std::memory_order_relaxed); }

 private:
  bool admit();

  boost::asio::thread_pool pool_;
  const std::size_t capacity_;  // threads and waiting jobs together
  std::atomic<std::size_t> admitted_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace palaverly::base
