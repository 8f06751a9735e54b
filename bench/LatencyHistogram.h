// A fixed log-linear histogram of durations in nanoseconds (32 steps per power
// of two, about 3 % resolution): adding a sample never allocates, and several
// threads may add at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace bench {

class LatencyHistogram {
 public:
  LatencyHistogram() { Clear(); }
  void Clear();
  void Add(uint64_t ns);
  uint64_t Count() const;
  // The duration below which the fraction q of the samples lie (0 when empty).
  double QuantileNs(double q) const;

 private:
  static constexpr int kSteps = 32;
  static constexpr int kBuckets = 64 * kSteps;
  static int BucketOf(uint64_t ns);
  static uint64_t LowerBound(int bucket);
  std::atomic<uint64_t> buckets_[kBuckets];
};

}  // namespace bench
