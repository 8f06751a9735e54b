/*
 * Counts durations in buckets that widen with the value and estimates quantiles from those counts.
 * Add finds the bucket through BucketOf, and QuantileNs turns a bucket back into nanoseconds
 * through LowerBound, so the two mappings must change together.
 */
#include "LatencyHistogram.h"

namespace bench {

namespace {

// The value must not be zero, for which the builtin is undefined; BucketOf passes 64 or more.
int HighestBit(uint64_t v) {
  return 63 - __builtin_clzll(v);
}

}  // namespace

void LatencyHistogram::Clear() {
  for (auto &b : buckets_) b.store(0, std::memory_order_relaxed);
}

// Values below 2 * kSteps have a bucket each; above, each power of two is cut
// into kSteps equal parts.
int LatencyHistogram::BucketOf(uint64_t ns) {
  if (ns < 2 * kSteps) return static_cast<int>(ns);
  const int shift = HighestBit(ns) - 5;  // 2^5 == kSteps
  // For 1000 ns the highest bit is 9 and shift is 4; 1000 >> 4 is 62, giving bucket 5 * 32 + 30 =
  // 190. LowerBound(190) returns 62 << 4 = 992.
  const int bucket = (shift + 1) * kSteps + static_cast<int>((ns >> shift) - kSteps);
  return bucket < kBuckets ? bucket : kBuckets - 1;
}

uint64_t LatencyHistogram::LowerBound(int bucket) {
  if (bucket < 2 * kSteps) return static_cast<uint64_t>(bucket);
  const int shift = bucket / kSteps - 1;
  return static_cast<uint64_t>(bucket % kSteps + kSteps) << shift;
}

void LatencyHistogram::Add(uint64_t ns) {
  buckets_[BucketOf(ns)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t LatencyHistogram::Count() const {
  uint64_t total = 0;
  for (const auto &b : buckets_) total += b.load(std::memory_order_relaxed);
  return total;
}

double LatencyHistogram::QuantileNs(double q) const {
  const uint64_t total = Count();
  if (total == 0) return 0;
  const double rank = q * static_cast<double>(total);
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += buckets_[i].load(std::memory_order_relaxed);
    // Without seen > 0, a q of 0 would stop at the first bucket even when it is empty.
    if (static_cast<double>(seen) >= rank && seen > 0) {
      // The middle of the bucket.
      const int next = i + 1 < kBuckets ? i + 1 : i;
      return 0.5 * static_cast<double>(LowerBound(i) + LowerBound(next));
    }
  }
  return static_cast<double>(LowerBound(kBuckets - 1));
}

}  // namespace bench
