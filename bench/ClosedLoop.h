// The closed loop of one unit: K tag reads (or writes) in flight, each queued again from
// its completion function the moment the driver hands it back. It counts
// completions, failures and records answered more than once, and times each
// request from the Driver call to its completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "HostAbi.h"
#include "LatencyHistogram.h"

namespace bench {

class ClosedLoop;

// The DCB comes first, so the completion function finds its slot from the DCB's address.
struct LoopSlot {
  DCB dcb;
  ClosedLoop *loop;
  uint64_t queuedNs;
  std::atomic<int> inDriver;
};

struct TagShape {
  int bytes = 2;       // 2, 8 or 256: words of 16 bits in the memory area
  bool write = false;  // the requests write their tags instead of reading them
};

// Memory area 0x4020 as the benchmark's tags tile it.
constexpr int kTagAreaBytes = 65536;

// Fills `dcb` for a read (or write) of tag number `tag` of `bytes` bytes in
// 0x4020 (UnitType 8, 16-bit units), with its data area and completion function.
void PrepareTagDcb(DCB *dcb, int16_t portIndex, int16_t unitIndex, TagShape tag, int number,
                   uint8_t *dataArea, DcbCompletionFn completion);

class ClosedLoop {
 public:
  ClosedLoop(DriverEntryFn driver, int16_t portIndex, int16_t unitIndex, TagShape tag, int inFlight);
  ~ClosedLoop();
  ClosedLoop(const ClosedLoop &) = delete;
  ClosedLoop &operator=(const ClosedLoop &) = delete;

  void Start();  // queues all K requests
  void Once();   // queues all K requests, each to be handed back without queueing it again
  // Stops queueing again and waits until every request is back; false (with
  // the number still out) when they are not back within the time.
  bool Drain(int timeoutMs);
  void Record(bool on) { recording_.store(on, std::memory_order_relaxed); }

  uint64_t Completed() const { return completed_.load(std::memory_order_relaxed); }
  uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }
  uint64_t Doubled() const { return doubled_.load(std::memory_order_relaxed); }
  int Outstanding() const { return outstanding_.load(); }
  const LatencyHistogram &Latency() const { return latency_; }

  // Called by the completion function.
  void HandBack(LoopSlot *slot);

 private:
  void Queue(LoopSlot *slot, uint64_t now);
  void QueueAll();

  DriverEntryFn driver_;
  std::vector<LoopSlot> slots_;
  std::vector<uint8_t> data_;
  std::atomic<bool> running_{false};
  std::atomic<bool> recording_{false};
  std::atomic<uint64_t> completed_{0}, failed_{0}, doubled_{0};
  std::atomic<int> outstanding_{0};
  LatencyHistogram latency_;
};

}  // namespace bench
