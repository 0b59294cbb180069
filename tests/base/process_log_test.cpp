/*
 * Checks logLine, logFatal and spawnDetached by the bytes that reach standard error. The
 * CapturedStderr fixture redirects the descriptor to a temporary file, and captured() puts the
 * real one back before it reads that file, so a test does its logging first and reads at the end.
 * logFatal ends the process and is therefore run in a death test, outside the fixture.
 */
#include "base/process_log.hpp"

#include "base/spawn_detached.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace palaverly::base {
namespace {

// Points standard error at an anonymous temporary file for the test's lifetime.
class CapturedStderr : public testing::Test {
 protected:
  // The swap is made on the descriptor, so it catches direct writes as well as those that go
  // through stdio.
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    saved_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_GE(::dup2(::fileno(file_), STDERR_FILENO), 0);
  }

  // gtest runs this even when an assertion in SetUp failed, so the file may be null and standard
  // error may never have been redirected.
  void TearDown() override {
    restore();
    if (file_) std::fclose(file_);
  }

  std::string captured() {
    restore();
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      // Reads at an explicit offset because the duplicated descriptor shares its file position
      // with the one written to, which stands at the end of the text.
      const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

 private:
  void restore() {
    // Lets captured() and TearDown both call this; the second call finds -1 and does nothing.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST_F(CapturedStderr, OneLinePerMessageWithTheTimeFirst) {
  const std::pair<std::string, std::string> cases[] = {
      {"listening on :8080", "listening on :8080\n"},
      {"ends with a line feed\n", "ends with a line feed\n"},
      {"two\nlines", "two\nlines\n"},
      {"blank line after\n\n", "blank line after\n\n"},
      {"", "\n"},
  };
  for (const auto& [message, line] : cases) logLine(message);
  std::string expected;
  // The messages enter the pattern unescaped, so a new case must not hold characters that are
  // special in a regex.
  for (const auto& [message, line] : cases) expected += kPrefix + line;
  const std::string text = captured();
  EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
}

TEST_F(CapturedStderr, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // One letter per thread, 3000 times over, so a line of mixed letters or of another length
      // betrays an interleaved write.
      const std::string message(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logLine(message);
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::istringstream text(captured());
  const std::regex prefix(kPrefix);
  // The sample has 20 characters, so a whole line is 3020 long without its line feed.
  const std::size_t prefixSize = std::string_view("2025/01/31 09:05:07 ").size();
  int count = 0;
  for (std::string got; std::getline(text, got); ++count) {
    ASSERT_EQ(got.size(), prefixSize + 3000) << "line " << count;
    ASSERT_TRUE(std::regex_match(got.substr(0, prefixSize), prefix)) << "line " << count;
    const char letter = got[prefixSize];
    ASSERT_TRUE(letter >= 'a' && letter < 'a' + kThreads) << "line " << count;
    ASSERT_EQ(got.substr(prefixSize), std::string(3000, letter)) << "line " << count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

boost::asio::awaitable<void> failing() {
  throw std::runtime_error("disk on fire");
  // Never reached, but it makes this function a coroutine; without it the exception would leave
  // the call itself, before spawnDetached had a task to watch.
  co_return;
}

boost::asio::awaitable<void> finishing(bool& ran) {
  ran = true;
  co_return;
}

// A detached task that throws leaves one line naming it; the tasks beside it go on.
TEST_F(CapturedStderr, AnExceptionThatEndsADetachedTaskIsLoggedWithItsContext) {
  boost::asio::io_context ioc;
  bool ran = false;
  spawnDetached(ioc.get_executor(), failing(), "agent turn of Zarel in group");
  spawnDetached(ioc.get_executor(), finishing(ran), "quiet task");
  ioc.run();
  const std::string text = captured();
  EXPECT_TRUE(std::regex_match(text, std::regex(kPrefix + "agent turn of Zarel in group failed: disk on fire\n")))
      << text;
  EXPECT_TRUE(ran);
}

TEST(LogFatal, WritesTheLineThenExitsWithStatusOne) {
  // Starts the test program anew for the child instead of going on from a bare fork, which matters
  // when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(logFatal("cannot listen: address in use"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "cannot listen: address in use\n$");
}

}  // namespace
}  // namespace palaverly::base
