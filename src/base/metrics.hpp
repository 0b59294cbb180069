#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palaverly::base {

// A count per value of one label, for the handful of values a label takes (a gateway's
// name, a tool's exit status). Counted once per agent call or tool run, so a short lock does.
class LabeledCounter {
 public:
  void add(std::string_view label, std::uint64_t amount = 1);
  // Every label seen, in label order.
  std::vector<std::pair<std::string, std::uint64_t>> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

// A histogram per value of one label, over fixed upper bounds (an implicit +Inf follows them).
class LabeledHistogram {
 public:
  explicit LabeledHistogram(std::vector<double> upperBounds) : bounds_(std::move(upperBounds)) {}

  void observe(std::string_view label, double value);

  struct Series {
    std::string label;
    std::vector<std::uint64_t> cumulative;  // one per bound, then the +Inf bucket
    double sum = 0;
  };
  std::vector<Series> snapshot() const;
  const std::vector<double>& upperBounds() const { return bounds_; }

 private:
  struct Counts {
    std::vector<std::uint64_t> perBucket;
    double sum = 0;
  };
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::string, Counts, std::less<>> series_;
};

// The process's counters. Those on the broadcast path are plain relaxed atomics, so that
// counting costs one uncontended add per batch; the /metrics route turns them into the
// exposition format at scrape time. Nothing here orders other memory: a scrape reads each
// counter on its own.
struct Metrics {
  std::atomic<std::uint64_t> messagesLogged{0};      // lines appended to the chat log
  std::atomic<std::uint64_t> logWriteFailures{0};    // appends the chat log did not take
  std::atomic<std::uint64_t> framesSent{0};          // frames queued to pages, summed over pages
  std::atomic<std::uint64_t> bytesSent{0};           // their bytes, summed over pages
  std::atomic<std::uint64_t> pagesDroppedFull{0};    // pages closed for a full outbound queue
  std::atomic<std::uint64_t> pagesDroppedMemory{0};  // pages closed, the largest first, past the pages' bound
  std::atomic<std::uint64_t> pingsUnanswered{0};     // pages closed for not answering the ping

  std::atomic<std::uint64_t> requestDeadlineCloses{0};  // connections closed for a slow head or body
  std::atomic<std::uint64_t> unfinishedRequestsClosed{0};  // for room: memory past the bound, or descriptors

  std::atomic<std::uint64_t> agentTurnsStarted{0};
  std::atomic<std::uint64_t> agentTurnsEnded{0};   // every way: answered, silent, failed, stopped
  std::atomic<std::uint64_t> agentTurnsFailed{0};  // the invocation failed; the reply shows the error

  // Seconds from a gateway request's start to its outcome, by the machine the gateway serves.
  LabeledHistogram gatewayCallSeconds{{0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60, 120}};
  // Runs of the agent tool by how they ended: the exit status, "signal", or "not run".
  LabeledCounter toolRuns;

  std::atomic<std::uint64_t> uploadsStored{0};
  std::atomic<std::uint64_t> uploadsRefused{0};  // every upload answered with an error
  std::atomic<std::uint64_t> notificationsSent{0};
  std::atomic<std::uint64_t> notificationsFailed{0};

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
    counter.fetch_add(amount, std::memory_order_relaxed);
  }
};

// The one set of counters of this process.
Metrics& metrics();

}  // namespace palaverly::base
