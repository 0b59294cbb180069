#include "base/spawn_detached.hpp"

#include "base/process_log.hpp"

namespace palaverly::base {

void spawnDetached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                   std::string context) {
  spawnDetachedDescribed(executor, std::move(task), [context = std::move(context)] { return context; });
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
