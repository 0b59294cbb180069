#pragma once
// Every task started without anyone waiting for it goes through here, so that an exception
// that escapes it is written to the process log with what the task was, instead of vanishing.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>

namespace palaverly::base {

// Starts `task` on `executor` and returns at once. `context` names the task in the log line
// "<context> failed: <what>" that an escaping exception gives ("agent turn of Zarel in group").
void spawnDetached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                   std::string context);

// The log line for an exception that ended a detached task.
void logEscaped(const std::string& context, std::exception_ptr escaped);

}  // namespace palaverly::base
