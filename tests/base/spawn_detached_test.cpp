/*
 * Runs one throwing and one finishing coroutine on the same io_context and checks that the first
 * leaves a single log line with its context while the second still completes.
 */
#include "base/spawn_detached.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>
#include <stdexcept>

namespace palaverly::base {
namespace {

boost::asio::awaitable<void> failing() {
  throw std::runtime_error("disk on fire");
  // Needed to make this a coroutine, so that the throw happens when the task runs and not when it
  // is created.
  co_return;
}

boost::asio::awaitable<void> finishing(bool& ran) {
  ran = true;
  co_return;
}

TEST(SpawnDetached, AnEscapingExceptionIsLoggedWithTheTasksContextAndTheOthersGoOn) {
  boost::asio::io_context ioc;
  bool ran = false;
  ::testing::internal::CaptureStderr();
  spawnDetached(ioc.get_executor(), failing(), "agent turn of Zarel in group");
  spawnDetached(ioc.get_executor(), finishing(ran), "quiet task");
  ioc.run();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d agent turn of Zarel in group failed: disk on fire\n)")))
      << log;
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace palaverly::base
