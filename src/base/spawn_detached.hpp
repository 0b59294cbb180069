#pragma once
// Every task started without anyone waiting for it goes through here, so that an exception
// that escapes it is written to the process log with what the task was, instead of vanishing.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace palaverly::base {

// The log line for an exception that ended a detached task: "<context> failed: <what>".
void logEscaped(const std::string& context, std::exception_ptr escaped);

// Starts `task` on `executor` and returns at once. `context` names the task in the log line
// ("agent turn of Zarel in group"). `cancel`, when given, emitted on `executor`, cancels what
// the task awaits then. The task owns the signal, since the coroutine machinery uses its memory
// up to the task's very end, and lets it go from `executor` after that: whoever emits it later
// holds it weakly and emits it from `executor` only.
void spawnDetached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                   std::string context, std::shared_ptr<boost::asio::cancellation_signal> cancel = nullptr);

// The same for a task that lives long and whose name is only needed if it fails: `describe()`
// makes the context then (a connection keeps its peer's address, not a text of it).
template <class Executor, class Describe>
void spawnDetachedDescribed(const Executor& executor, boost::asio::awaitable<void> task, Describe describe) {
  boost::asio::co_spawn(executor, std::move(task), [describe = std::move(describe)](std::exception_ptr escaped) {
    if (escaped) logEscaped(describe(), escaped);
  });
}

}  // namespace palaverly::base
