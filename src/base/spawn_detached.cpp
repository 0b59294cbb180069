#include "base/spawn_detached.hpp"

#include <boost/asio/post.hpp>

#include "base/process_log.hpp"

namespace palaverly::base {

void spawnDetached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                   std::string context, std::shared_ptr<boost::asio::cancellation_signal> cancel) {
  const boost::asio::cancellation_slot slot = cancel ? cancel->slot() : boost::asio::cancellation_slot();
  boost::asio::co_spawn(
      executor, std::move(task),
      boost::asio::bind_cancellation_slot(
          slot, [context = std::move(context), cancel = std::move(cancel), executor](std::exception_ptr escaped) mutable {
            if (escaped) logEscaped(context, escaped);
            // The task's last steps still use the signal's memory after this handler: it goes
            // from the executor, once they are done.
            if (cancel) boost::asio::post(executor, [cancel = std::move(cancel)] {});
          }));
}

void logEscaped(const std::string& context, std::exception_ptr escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    logLine(context + " failed: " + e.what());
  } catch (...) {
    logLine(context + " failed: unknown exception");
  }
}

}  // namespace palaverly::base
