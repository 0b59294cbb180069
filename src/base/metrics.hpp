#pragma once

#include <atomic>
#include <cstdint>

namespace palaverly::base {

// The process's counters, kept as plain relaxed atomics so that counting on the broadcast path
// costs one uncontended add per batch; the /metrics route turns them into the exposition format
// at scrape time. Nothing here orders other memory: a scrape reads each counter on its own.
struct Metrics {
  std::atomic<std::uint64_t> messagesLogged{0};      // lines appended to the chat log
  std::atomic<std::uint64_t> logWriteFailures{0};    // appends the chat log did not take
  std::atomic<std::uint64_t> framesSent{0};          // frames queued to pages, summed over pages
  std::atomic<std::uint64_t> bytesSent{0};           // their bytes, summed over pages
  std::atomic<std::uint64_t> pagesDroppedFull{0};    // pages closed for a full outbound queue
  std::atomic<std::uint64_t> pingsUnanswered{0};     // pages closed for not answering the ping

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
    counter.fetch_add(amount, std::memory_order_relaxed);
  }
};

// The one set of counters of this process.
Metrics& metrics();

}  // namespace palaverly::base
