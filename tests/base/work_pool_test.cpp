#include "base/work_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace palaverly::base {
namespace {

namespace asio = boost::asio;

// Filled partly on the pool's thread and partly by the coroutine, so it must outlive both.
struct Outcome {
  bool done = false;
  std::optional<int> value;
  std::thread::id ranOn;
  std::thread::id resumedOn;
  std::string error;
};

// Written out rather than as a lambda in the co_await: see WorkPool::run.
asio::awaitable<void> runJob(WorkPool& pool, std::shared_future<void> gate, int value, Outcome& outcome) {
  auto job = [gate, value, &outcome] {
    outcome.ranOn = std::this_thread::get_id();
    gate.wait();
    // A negative value selects the failing job.
    if (value < 0) throw std::runtime_error("job failed");
    return value;
  };
  try {
    // Stays empty when the pool turns the job away, and the job's body then never runs.
    outcome.value = co_await pool.run(std::move(job));
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  outcome.resumedOn = std::this_thread::get_id();
  outcome.done = true;
}

TEST(WorkPool, RunsOffTheCallersThreadAndResumesOnIt) {
  // One thread and no waiting places: a single job is still accepted, as the thread is free.
  WorkPool pool(1, 0);
  asio::io_context io;
  std::promise<void> open;
  open.set_value();
  Outcome outcome;
  asio::co_spawn(io, runJob(pool, open.get_future().share(), 7, outcome), asio::detached);
  io.run();
  ASSERT_TRUE(outcome.done);
  EXPECT_EQ(outcome.value, 7);
  EXPECT_NE(outcome.ranOn, std::this_thread::get_id());
  EXPECT_EQ(outcome.resumedOn, std::this_thread::get_id());
}

TEST(WorkPool, PastTheWaitingBoundACallerIsTurnedAwayAtOnce) {
  WorkPool pool(1, 1);
  asio::io_context io;
  std::promise<void> release;
  const std::shared_future<void> gate = release.get_future().share();
  // Sized up front, because the coroutines keep references to the elements and growth would move
  // them.
  std::vector<Outcome> outcomes(3);
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, runJob(pool, gate, i, outcomes[i]), asio::detached);
  // The third is answered while the first still holds the thread and the second waits.
  while (!outcomes[2].done) io.run_one();
  EXPECT_EQ(outcomes[2].value, std::nullopt);
  EXPECT_FALSE(outcomes[0].done);
  // The load counts the running job as well as the waiting one; the refused third is not in it.
  EXPECT_EQ(pool.load(), 2u);
  release.set_value();
  io.run();
  EXPECT_EQ(outcomes[0].value, 0);
  EXPECT_EQ(outcomes[1].value, 1);
  EXPECT_EQ(pool.load(), 0u);
}

TEST(WorkPool, AnExceptionReachesTheCaller) {
  WorkPool pool(1, 0);
  asio::io_context io;
  std::promise<void> open;
  open.set_value();
  Outcome outcome;
  asio::co_spawn(io, runJob(pool, open.get_future().share(), -1, outcome), asio::detached);
  io.run();
  EXPECT_EQ(outcome.error, "job failed");
  EXPECT_EQ(pool.load(), 0u);
}

// The server's stop: what was admitted runs to its end and its callers hear of it, whatever
// comes later is turned away, and no thread of the pool is left.
TEST(WorkPool, AStopFinishesTheJobsAdmittedAndTurnsAwayTheRest) {
  WorkPool pool(1, 1);
  asio::io_context io;
  std::promise<void> release;
  const std::shared_future<void> gate = release.get_future().share();
  std::vector<Outcome> outcomes(3);
  for (int i = 0; i < 2; ++i) asio::co_spawn(io, runJob(pool, gate, i + 1, outcomes[i]), asio::detached);
  // Both are admitted once their coroutines have started.
  while (pool.load() < 2) io.run_one();
  std::thread stopper([&] { pool.stop(); });
  release.set_value();
  stopper.join();
  asio::co_spawn(io, runJob(pool, gate, 3, outcomes[2]), asio::detached);
  io.run();
  EXPECT_EQ(outcomes[0].value, 1);
  EXPECT_EQ(outcomes[1].value, 2);
  ASSERT_TRUE(outcomes[2].done);
  EXPECT_EQ(outcomes[2].value, std::nullopt);
  EXPECT_EQ(pool.load(), 0u);
}

}  // namespace
}  // namespace palaverly::base
