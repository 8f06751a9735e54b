#include "ClosedLoop.h"

#include <cstring>
#include <thread>

#include "ProcessMetrics.h"

namespace bench {

namespace {

constexpr int8_t kCmdRead = 4;
constexpr int8_t kCmdWrite = 5;
constexpr int32_t kMemoryType = 8;  // UnitType 8: memory area 0x4020, addresses in BitWidth units

extern "C" int32_t ORV_CDECL LoopCompletion(DCB *dcb) {
  LoopSlot *slot = reinterpret_cast<LoopSlot *>(dcb);
  slot->loop->HandBack(slot);
  return 0;
}

}  // namespace

void PrepareTagDcb(DCB *dcb, int16_t portIndex, int16_t unitIndex, TagShape tag, int number,
                   uint8_t *dataArea, DcbCompletionFn completion) {
  std::memset(dcb, 0, sizeof *dcb);
  dcb->Cmd = tag.write ? kCmdWrite : kCmdRead;
  dcb->PortIndex = portIndex;
  dcb->UnitIndex = unitIndex;
  dcb->DataArea = dataArea;
  dcb->DataLength = static_cast<int16_t>(tag.bytes);
  dcb->UnitType = kMemoryType;
  dcb->BitWidth = 16;
  dcb->UnitCount = static_cast<int16_t>(tag.bytes / 2);
  dcb->UnitAddress = number * (tag.bytes / 2);
  dcb->Completion = completion;
}

ClosedLoop::ClosedLoop(DriverEntryFn driver, int16_t portIndex, int16_t unitIndex, TagShape tag, int inFlight)
    : driver_(driver), slots_(static_cast<size_t>(inFlight)) {
  // Data areas sized for the tag, never below the 260 bytes every queued request needs.
  const size_t areaBytes =
      static_cast<size_t>(tag.bytes + 4 > kDcbDataAreaSize ? tag.bytes + 4 : kDcbDataAreaSize);
  data_.assign(areaBytes * slots_.size(), 0);
  const int tagsInArea = kTagAreaBytes / tag.bytes;
  for (size_t i = 0; i < slots_.size(); ++i) {
    LoopSlot &s = slots_[i];
    // Each request reads its own tag; the tags tile the memory area.
    PrepareTagDcb(&s.dcb, portIndex, unitIndex, tag, static_cast<int>(i % static_cast<size_t>(tagsInArea)),
                  data_.data() + i * areaBytes, &LoopCompletion);
    s.loop = this;
    s.queuedNs = 0;
    s.inDriver = 0;
  }
}

// The owner closes the port (or drains the loop) before the slots go away.
ClosedLoop::~ClosedLoop() {
  running_ = false;
}

void ClosedLoop::Queue(LoopSlot *slot, uint64_t now) {
  // Stamp and flag are set before the call, because the completion may run before the driver
  // returns.
  slot->queuedNs = now;
  slot->inDriver.store(1, std::memory_order_relaxed);
  driver_(&slot->dcb);
}

// After an earlier run, call this only once Drain has returned true: every slot is queued,
// including one still in the driver.
void ClosedLoop::Start() {
  running_ = true;
  QueueAll();
}

void ClosedLoop::Once() {
  running_ = false;
  QueueAll();
}

void ClosedLoop::QueueAll() {
  for (LoopSlot &s : slots_) {
    // Counted before queueing, so an immediate completion cannot take the count below zero.
    outstanding_.fetch_add(1);
    Queue(&s, NowNs());
  }
}

void ClosedLoop::HandBack(LoopSlot *slot) {
  const uint64_t now = NowNs();
  // Only the first hand-back finds 1 here. A second one finds 0, is counted as doubled and goes no
  // further, so it neither queues the slot twice nor lowers outstanding_ again.
  if (slot->inDriver.exchange(0, std::memory_order_relaxed) != 1) {
    doubled_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Latency and DriverError are read before the slot is queued again, as Queue overwrites the
  // stamp and the driver gets the record back.
  if (recording_.load(std::memory_order_relaxed)) latency_.Add(now - slot->queuedNs);
  completed_.fetch_add(1, std::memory_order_relaxed);
  if (slot->dcb.DriverError != 0) failed_.fetch_add(1, std::memory_order_relaxed);
  if (running_.load(std::memory_order_acquire)) {
    Queue(slot, now);
  } else {
    outstanding_.fetch_sub(1);
  }
}

bool ClosedLoop::Drain(int timeoutMs) {
  running_ = false;
  // The time is counted in 2 ms sleeps, so the real wait can run somewhat longer.
  for (int waited = 0; outstanding_.load() > 0 && waited < timeoutMs; waited += 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return outstanding_.load() == 0;
}

}  // namespace bench
