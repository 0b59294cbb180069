/*
 * Drives NameLookup coroutines on an io_context while the resolve function they depend on runs on
 * separate lookup threads. A test usually holds a name in the scripted resolver, starts callers
 * that each write into an optional, runs the context until they wait, and then releases the name,
 * lets a deadline pass, cancels, or destroys a context. An optional that is still empty means its
 * caller has not been answered, so the optionals must outlive the coroutines that write them. Call
 * counts show whether callers shared a resolution. Later tests feed in failing resolvers, load a
 * thread pool, and ask the system resolver.
 */
#include "net/name_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace palaverly::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// Answers each name it knows with its addresses, any other with "host not found", and holds a
// name until the test lets it go. Its state is shared with the lookup threads, which may
// outlive the test that started them.
using ScriptedAddresses = std::map<std::string, std::vector<std::string>>;

// Copying is disabled because the destructor lets every held name go: a copy that died early would
// release names the other one still meant to hold.
class ScriptedResolver {
 public:
  explicit ScriptedResolver(const ScriptedAddresses& addresses) : state_(std::make_shared<State>()) {
    for (const auto& [host, texts] : addresses) {
      for (const auto& text : texts) state_->answers[host].push_back(asio::ip::make_address(text));
    }
  }
  ScriptedResolver(const ScriptedResolver&) = delete;
  ScriptedResolver& operator=(const ScriptedResolver&) = delete;
  // Empties the held set before waking the lookup threads, so each blocked one finds its predicate
  // true and can finish. Without this a test that returns early would leave threads blocked for
  // good, each keeping the state alive.
  ~ScriptedResolver() {
    std::lock_guard lock(state_->mutex);
    state_->held.clear();
    state_->changed.notify_all();
  }

  ResolveFunction function() const {
    // Captures the shared pointer by value and not `this`, so a lookup thread can go on using the
    // state after the ScriptedResolver is destroyed.
    return [state = state_](const std::string& host) {
      std::unique_lock lock(state->mutex);
      // Counted before the wait, so a call that is being held already shows in calls() and
      // awaitCalls().
      ++state->calls[host];
      state->changed.notify_all();
      // The wait gives up the mutex while it blocks, so a thread stuck on one name leaves the
      // others free to be answered. The predicate is checked again after each wake-up, since the
      // same condition variable also announces new calls and releases of other names.
      state->changed.wait(lock, [&] { return !state->held.contains(host); });
      const auto found = state->answers.find(host);
      if (found == state->answers.end()) return ResolvedAddresses{asio::error::host_not_found, {}};
      return ResolvedAddresses{{}, found->second};
    };
  }

  void hold(const std::string& host) {
    std::lock_guard lock(state_->mutex);
    state_->held.insert(host);
  }

  void release(const std::string& host) {
    std::lock_guard lock(state_->mutex);
    state_->held.erase(host);
    state_->changed.notify_all();
  }

  int calls(const std::string& host) const {
    std::lock_guard lock(state_->mutex);
    // For a name not asked for yet, operator[] inserts a zero count. That is a write even in this
    // const method, so the lock is needed for more than reading.
    return state_->calls[host];
  }

  // Blocks the test thread until the resolver has been entered for `host` at least `count` times,
  // or returns false after five seconds. The resolver runs on another thread, so having polled the
  // context does not yet mean that the call has begun.
  bool awaitCalls(const std::string& host, int count) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, 5s, [&] { return state_->calls[host] >= count; });
  }

  // True once no lookup holds the resolver any more: its threads have ended, and the tables
  // they kept alive are gone.
  bool awaitUnused() const {
    // Polls because no notification marks the end of a shared_ptr copy. This object owns one
    // reference and every live copy of the resolve function adds one, so the count falls to 1 when
    // the last of those copies is gone.
    const auto end = Clock::now() + 5s;
    while (state_.use_count() > 1 && Clock::now() < end) std::this_thread::sleep_for(1ms);
    return state_.use_count() == 1;
  }

 private:
  struct State {
    // Guards `held` and `calls`, which the test and the lookup threads both change. `answers` is
    // filled in the constructor, before function() can hand the state to anyone.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::vector<asio::ip::address>> answers;
    std::set<std::string> held;
    std::map<std::string, int> calls;
  };
  std::shared_ptr<State> state_;
};

// A Result has no empty state to hand to a co_spawn completion handler; the coroutine stores it.
asio::awaitable<void> lookupInto(NameLookup& lookups, std::string host, std::uint16_t port, Clock::time_point deadline,
                                 std::optional<LookupResult>& into) {
  // `into` is assigned only when the lookup completes. If the frame is destroyed while it waits,
  // this assignment is not reached and the optional stays empty.
  into = co_await lookups.lookup(std::move(host), port, deadline);
}

// The coroutine makes no progress until somebody runs the context. Since asio::detached discards
// an exception, a lookup that throws looks like one that is still waiting.
void startLookup(const asio::any_io_executor& executor, NameLookup& lookups, std::string host, std::uint16_t port,
                 Clock::time_point deadline, std::optional<LookupResult>& into) {
  asio::co_spawn(executor, lookupInto(lookups, std::move(host), port, deadline, into), asio::detached);
}

// Runs `ioc` on this thread until `done` holds, for at most a few seconds.
bool runUntil(asio::io_context& ioc, const std::function<bool()>& done) {
  const auto end = Clock::now() + 5s;
  while (!done() && Clock::now() < end) {
    // A context that ran out of work is stopped, and run_for() would return at once without this
    // restart.
    ioc.restart();
    // With no work left run_for() returns 0 without waiting, so the short sleep keeps the loop
    // from spinning while a lookup thread is still busy.
    if (ioc.run_for(10ms) == 0) std::this_thread::sleep_for(1ms);
  }
  // Asked once more so that a condition met during the last pass counts even though the time is
  // up.
  return done();
}

// Keeps the order given, and the tests compare whole vectors, so the order of the resolved
// addresses is checked too.
std::vector<tcp::endpoint> endpoints(std::initializer_list<const char*> addresses, std::uint16_t port) {
  std::vector<tcp::endpoint> out;
  for (const char* address : addresses) out.emplace_back(asio::ip::make_address(address), port);
  return out;
}

// Tells apart the three states of a result: empty optional, failure, and endpoints. An IPv6
// address is printed without brackets, so 2001:db8::2 with port 443 reads "2001:db8::2:443".
std::string describe(const std::optional<LookupResult>& result) {
  if (!result) return "still waiting";
  if (!*result) {
    return "failure " + std::to_string(static_cast<int>(result->error().reason)) + ": " +
           result->error().error.message();
  }
  std::string out = "endpoints";
  for (const auto& endpoint : **result) {
    out += ' ';
    out += endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }
  return out;
}

// Gives nullopt both for a caller still waiting and for a success, so comparing with a reason
// fails in either case. The emptiness check must come first, because the second test dereferences
// the optional.
std::optional<LookupFailure::Reason> failureReason(const std::optional<LookupResult>& result) {
  if (!result || *result) return std::nullopt;
  return result->error().reason;
}

std::optional<std::vector<tcp::endpoint>> endpointsOf(const std::optional<LookupResult>& result) {
  if (!result || !*result) return std::nullopt;
  return **result;
}

// Longer than the five seconds runUntil() waits, so a lookup that hangs shows up as "still
// waiting" and not as a deadline failure.
Clock::time_point farDeadline() { return Clock::now() + 10s; }

TEST(NameLookup, AHeldNameDelaysNoOtherName) {
  ScriptedResolver resolver({{"slow.test", {"192.0.2.1"}}, {"fast.test", {"192.0.2.2", "2001:db8::2"}}});
  resolver.hold("slow.test");
  NameLookup lookups(resolver.function());
  asio::io_context ioc;
  std::optional<LookupResult> slow;
  std::optional<LookupResult> fast;
  startLookup(ioc.get_executor(), lookups, "slow.test", 80, farDeadline(), slow);
  startLookup(ioc.get_executor(), lookups, "fast.test", 443, farDeadline(), fast);

  ASSERT_TRUE(runUntil(ioc, [&] { return fast.has_value(); })) << describe(fast);
  EXPECT_EQ(endpointsOf(fast), endpoints({"192.0.2.2", "2001:db8::2"}, 443)) << describe(fast);
  // Both callers share one context and one NameLookup, so an empty `slow` beside a finished `fast`
  // shows that the held name blocked only its own caller.
  EXPECT_FALSE(slow) << describe(slow);

  resolver.release("slow.test");
  ASSERT_TRUE(runUntil(ioc, [&] { return slow.has_value(); }));
  EXPECT_EQ(endpointsOf(slow), endpoints({"192.0.2.1"}, 80)) << describe(slow);
}

TEST(NameLookup, CallersOfOneNameShareOneResolutionEachWithItsPort) {
  constexpr int kCallers = 20;
  ScriptedResolver resolver(ScriptedAddresses{{"shared.test", {"192.0.2.1", "2001:db8::1"}}});
  // Held so that all twenty callers arrive during one resolution. Otherwise the first could finish
  // before the last one joined, and the count would depend on timing.
  resolver.hold("shared.test");
  NameLookup lookups(resolver.function());
  asio::io_context ioc;
  // Sized up front because each coroutine keeps a reference to its element; growing the vector
  // later would leave those references dangling.
  std::vector<std::optional<LookupResult>> results(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    startLookup(ioc.get_executor(), lookups, "shared.test", static_cast<std::uint16_t>(1000 + i), farDeadline(),
                results[i]);
  }
  ioc.poll();  // every caller up to its wait
  ASSERT_TRUE(resolver.awaitCalls("shared.test", 1));
  resolver.release("shared.test");

  ASSERT_TRUE(runUntil(ioc, [&] { return std::ranges::all_of(results, [](const auto& r) { return r.has_value(); }); }));
  for (int i = 0; i < kCallers; ++i) {
    // Caller 0 expects port 1000 and caller 19 port 1019, all with the same two addresses: the
    // resolution is shared, the port is not.
    EXPECT_EQ(endpointsOf(results[i]), endpoints({"192.0.2.1", "2001:db8::1"}, static_cast<std::uint16_t>(1000 + i)))
        << i << ": " << describe(results[i]);
  }
  EXPECT_EQ(resolver.calls("shared.test"), 1);

  // Nothing is kept once the resolution ended: a later caller asks again.
  std::optional<LookupResult> later;
  startLookup(ioc.get_executor(), lookups, "shared.test", 80, farDeadline(), later);
  ASSERT_TRUE(runUntil(ioc, [&] { return later.has_value(); }));
  EXPECT_EQ(endpointsOf(later), endpoints({"192.0.2.1", "2001:db8::1"}, 80)) << describe(later);
  EXPECT_EQ(resolver.calls("shared.test"), 2);
}

TEST(NameLookup, TheDeadlineEndsAWaitWhileTheResolutionServesWhoeverStillWaits) {
  ScriptedResolver resolver(ScriptedAddresses{{"slow.test", {"192.0.2.1"}}});
  resolver.hold("slow.test");
  NameLookup lookups(resolver.function());
  asio::io_context ioc;

  // The held resolution keeps no work on the context: run() returns at the caller's deadline.
  std::optional<LookupResult> early;
  startLookup(ioc.get_executor(), lookups, "slow.test", 80, Clock::now() + 100ms, early);
  const auto started = Clock::now();
  ioc.run();
  // Generous next to the 100 ms deadline, to allow for slow machines, yet well below the time a
  // wait for the held name would take.
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(failureReason(early), LookupFailure::Reason::deadline) << describe(early);

  // A caller that comes while the resolution goes on joins it.
  std::optional<LookupResult> late;
  // run() returned because the work ran out, which leaves the context stopped; poll() would do
  // nothing without this.
  ioc.restart();
  startLookup(ioc.get_executor(), lookups, "slow.test", 8080, farDeadline(), late);
  // Brings the second caller to its wait before the name is released. If it came after the
  // resolution had ended it would start another, and the count below would be 2.
  ioc.poll();
  resolver.release("slow.test");
  ASSERT_TRUE(runUntil(ioc, [&] { return late.has_value(); }));
  EXPECT_EQ(endpointsOf(late), endpoints({"192.0.2.1"}, 8080)) << describe(late);
  EXPECT_EQ(resolver.calls("slow.test"), 1);
}

TEST(NameLookup, CancellationEndsTheWaitAtOnce) {
  ScriptedResolver resolver(ScriptedAddresses{{"slow.test", {"192.0.2.1"}}});
  resolver.hold("slow.test");
  NameLookup lookups(resolver.function());
  asio::io_context ioc;
  asio::cancellation_signal cancel;
  std::optional<LookupResult> result;
  // Spawned directly because startLookup() binds no cancellation slot to its completion handler.
  asio::co_spawn(ioc, lookupInto(lookups, "slow.test", 80, farDeadline(), result),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  ioc.poll();
  ASSERT_FALSE(result) << describe(result);

  const auto started = Clock::now();
  // Terminal is the type that a co_spawn coroutine reacts to by default. Emitting here is free of
  // races because this thread is the only one that runs the context.
  cancel.emit(asio::cancellation_type::terminal);
  ioc.run();  // returns once nothing is left
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(failureReason(result), LookupFailure::Reason::cancelled) << describe(result);
}

// The sanitizers see what a late resolution touches.
TEST(NameLookup, AResolutionThatEndsAfterACallerAndItsContextWentIsHarmless) {
  ScriptedResolver resolver(ScriptedAddresses{{"slow.test", {"192.0.2.1"}}});
  resolver.hold("slow.test");
  asio::io_context survivor;
  std::optional<LookupResult> served;
  {
    // Both are on the heap so that the test chooses when each one dies, while the lookup thread is
    // still inside the resolver.
    auto lookups = std::make_unique<NameLookup>(resolver.function());
    auto gone = std::make_unique<asio::io_context>();
    std::optional<LookupResult> dropped;
    startLookup(asio::make_strand(*gone), *lookups, "slow.test", 80, farDeadline(), dropped);
    startLookup(asio::make_strand(survivor), *lookups, "slow.test", 81, farDeadline(), served);
    // Each context is polled so that both callers are suspended in their waits before anything is
    // destroyed.
    gone->poll();
    survivor.poll();
    ASSERT_TRUE(resolver.awaitCalls("slow.test", 1));
    gone.reset();  // the first caller's frame goes mid-wait, and its strand with it
    // The remaining caller must still be served although the NameLookup it called no longer
    // exists.
    lookups.reset();
    EXPECT_FALSE(dropped) << describe(dropped);
  }
  resolver.release("slow.test");
  ASSERT_TRUE(runUntil(survivor, [&] { return served.has_value(); }));
  EXPECT_EQ(endpointsOf(served), endpoints({"192.0.2.1"}, 81)) << describe(served);
  // The lookup thread must also drop its copy of the resolve function; a leaked one would keep the
  // use count above 1 until the time runs out.
  EXPECT_TRUE(resolver.awaitUnused());
}

struct FailureCase {
  const char* name;
  ResolveFunction resolve;
  boost::system::error_code expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class NameLookupResolverFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(NameLookupResolverFailure, ReachesTheCaller) {
  NameLookup lookups(GetParam().resolve);
  asio::io_context ioc;
  std::optional<LookupResult> result;
  startLookup(ioc.get_executor(), lookups, "broken.test", 80, farDeadline(), result);
  ASSERT_TRUE(runUntil(ioc, [&] { return result.has_value(); }));
  // Fatal on a mismatch, because the next line calls error(), which needs a result that is present
  // and failed.
  ASSERT_EQ(failureReason(result), LookupFailure::Reason::resolver) << describe(result);
  EXPECT_EQ(result->error().error, GetParam().expected) << result->error().error.message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameLookupResolverFailure,
    ::testing::Values(
        FailureCase{"TryAgain",
                    [](const std::string&) {
                      // An error code from the resolver is expected to reach the caller unchanged.
                      return ResolvedAddresses{asio::error::host_not_found_try_again, {}};
                    },
                    asio::error::host_not_found_try_again},
        FailureCase{"NoAddresses", [](const std::string&) { return ResolvedAddresses{}; }, asio::error::host_not_found},
        // A detached thread that let it escape would end the process.
        FailureCase{"Throws",
                    [](const std::string&) -> ResolvedAddresses { throw std::runtime_error("resolver broke"); },
                    asio::error::no_recovery}),
    [](const auto& info) { return std::string(info.param.name); });

// Wake-ups cross from the lookup threads to callers on strands of a pool; ThreadSanitizer
// watches the crossings.
TEST(NameLookup, ManyCallersOfManyNamesOnAPool) {
  constexpr int kNames = 8;
  constexpr int kCallersPerName = 25;
  // Atomic because resolutions of different names may increment it from several lookup threads at
  // the same time.
  std::atomic<int> calls{0};
  NameLookup lookups([&calls](const std::string& host) {
    ++calls;
    std::this_thread::sleep_for(20ms);
    return ResolvedAddresses{{}, {asio::ip::make_address("192.0.2." + host.substr(0, host.find('.')))}};
  });
  asio::io_context ioc;
  std::vector<std::optional<LookupResult>> results(kNames * kCallersPerName);
  for (int i = 0; i < kNames * kCallersPerName; ++i) {
    // Each caller gets its own strand, so its handlers do not overlap although four threads run
    // the context. Caller 10 asks for "3.test" with port 1010.
    startLookup(asio::make_strand(ioc), lookups, std::to_string(1 + i % kNames) + ".test",
                static_cast<std::uint16_t>(1000 + i), farDeadline(), results[i]);
  }
  std::vector<std::thread> pool;
  // Started after all lookups are spawned: a run() that found no work would return at once, and
  // the pool would be gone before the callers came.
  for (int i = 0; i < 4; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  for (auto& thread : pool) thread.join();

  for (int i = 0; i < kNames * kCallersPerName; ++i) {
    const std::string address = "192.0.2." + std::to_string(1 + i % kNames);
    EXPECT_EQ(endpointsOf(results[i]), endpoints({address.c_str()}, static_cast<std::uint16_t>(1000 + i)))
        << i << ": " << describe(results[i]);
  }
  // The exact count depends on timing, since a caller that comes after a resolution ended starts a
  // new one. At least 8 are needed for 8 names, and fewer than 200 means that some callers shared.
  EXPECT_GE(calls.load(), kNames);
  EXPECT_LT(calls.load(), kNames * kCallersPerName);
}

TEST(NameLookup, TheSystemResolverFindsLocalhostAndNotAnInvalidName) {
  const ResolvedAddresses local = resolveWithSystem("localhost");
  EXPECT_FALSE(local.error) << local.error.message();
  // One loopback address is enough, since a machine may map localhost to IPv4, IPv6 or both.
  EXPECT_TRUE(std::ranges::any_of(local.addresses, [](const auto& address) { return address.is_loopback(); }));

  // On a machine without DNS the answer is "try again" rather than "no such name".
  const ResolvedAddresses unknown = resolveWithSystem("nosuch.invalid");
  EXPECT_TRUE(unknown.error == asio::error::host_not_found || unknown.error == asio::error::host_not_found_try_again)
      << unknown.error.message();
  EXPECT_TRUE(unknown.addresses.empty());
}

}  // namespace
}  // namespace palaverly::net
