#pragma once
// A latency histogram with a fixed relative error (about 3%), cheap enough to record every
// delivery of a run: 32 buckets for each power of two of nanoseconds.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace palaverly::bench {

class Histogram {
 public:
  void record(std::uint64_t value) {
    ++counts_[bucketOf(value)];
    ++total_;
  }

  void merge(const Histogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }

  std::uint64_t count() const { return total_; }

  // The upper end of the bucket that holds the value at this fraction; 0 when empty.
  std::uint64_t percentile(double fraction) const {
    if (total_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(total_));
    if (rank >= total_) rank = total_ - 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > rank) return upperOf(i);
    }
    return upperOf(counts_.size() - 1);
  }

 private:
  static constexpr unsigned kSubBits = 5;
  static constexpr std::uint64_t kSub = 1u << kSubBits;

  // Values below 32 have a bucket each; above, a bucket spans 1/32 of its power of two.
  static std::size_t bucketOf(std::uint64_t value) {
    if (value < kSub) return static_cast<std::size_t>(value);
    const unsigned shift = 63u - static_cast<unsigned>(std::countl_zero(value)) - kSubBits;
    return static_cast<std::size_t>(shift * kSub + (value >> shift));
  }

  static std::uint64_t upperOf(std::size_t bucket) {
    if (bucket < kSub) return bucket;
    const std::uint64_t shift = bucket / kSub - 1;
    const std::uint64_t mantissa = bucket % kSub + kSub;
    return ((mantissa + 1) << shift) - 1;
  }

  std::array<std::uint64_t, (64 - kSubBits + 1) * kSub> counts_{};
  std::uint64_t total_ = 0;
};

}  // namespace palaverly::bench
