/*
 * Collects counts and timings by label, each collection under its own mutex. Snapshots copy the
 * data out under that same lock, so a reader gets consistent figures and can format them without
 * holding up writers.
 */
#include "base/metrics.hpp"

#include <algorithm>

namespace palaverly::base {

void LabeledCounter::add(std::string_view label, std::uint64_t amount) {
  std::lock_guard lock(mu_);
  auto found = counts_.find(label);
  // A string is built only for a label not seen before.
  if (found == counts_.end()) found = counts_.emplace(std::string(label), 0).first;
  found->second += amount;
}

std::vector<std::pair<std::string, std::uint64_t>> LabeledCounter::snapshot() const {
  std::lock_guard lock(mu_);
  return {counts_.begin(), counts_.end()};
}

void LabeledHistogram::observe(std::string_view label, double value) {
  // The first bound at or above the value; past the last, the +Inf bucket.
  const auto bucket = static_cast<std::size_t>(std::ranges::lower_bound(bounds_, value) - bounds_.begin());
  std::lock_guard lock(mu_);
  auto found = series_.find(label);
  if (found == series_.end()) {
    // One slot more than there are bounds: with bounds {1, 5}, a 5 lands in slot 1 and a 7 in slot
    // 2.
    found = series_.emplace(std::string(label), Counts{std::vector<std::uint64_t>(bounds_.size() + 1, 0), 0}).first;
  }
  ++found->second.perBucket[bucket];
  found->second.sum += value;
}

std::vector<LabeledHistogram::Series> LabeledHistogram::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<Series> all;
  all.reserve(series_.size());
  for (const auto& [label, counts] : series_) {
    Series series{label, {}, counts.sum};
    std::uint64_t running = 0;
    // Running totals: {2, 0, 3} becomes {2, 2, 5}.
    for (std::uint64_t n : counts.perBucket) series.cumulative.push_back(running += n);
    all.push_back(std::move(series));
  }
  return all;
}

Metrics& metrics() {
  static Metrics instance;
  return instance;
}

}  // namespace palaverly::base
