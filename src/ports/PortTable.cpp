// The table of open ports, the placement of a port record in host memory, and
// the references that keep an open port alive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "CloseChannel.h"
#include "Driver.h"
#include "PortContext.h"
#include "PortLife.h"

PortContext *PortTable[kMaxPorts] = {};

namespace {

// Per port index, outside the host's memory: the host may free or reuse the
// port memory once the close has been answered, and a late reader must still
// find a consistent count.
struct PortSlot {
  std::atomic<int32_t> refs{0};  // 0: no port (or its close has finished)
  std::atomic<int32_t> closing{0};
  // Holds of request timer runs under way. A run never holds the port once
  // its close has begun, and the connection thread keeps its own reference
  // until the runs that hold it have ended, so a run never finishes a close:
  // the timer is never released from a run of its own handler, and no host
  // timer thread is still on its way back through the driver when the close
  // is answered.
  std::atomic<int32_t> timerHolds{0};
  std::atomic<uint32_t> generation{0};        // openings of this index
  std::atomic<uint32_t> closedGeneration{0};  // the latest opening whose close has finished
  // Close requests answered by the thread that finishes the close (Life().lock).
  std::vector<DCB *> deferred;
};

PortSlot Slots[kMaxPorts];
thread_local int32_t t_holds = 0;

// Waits for the end of a close (a hold that finds it finishing, a close that
// waits for it) block on this condition; the finishing thread notifies it
// once the entry is empty and again once the close counts as finished.
// Never destroyed: a driver thread of a program may still end during its exit.
struct LifeSignal {
  std::mutex lock;
  std::condition_variable changed;
};
LifeSignal &Life() {
  alignas(LifeSignal) static unsigned char storage[sizeof(LifeSignal)];
  static LifeSignal *life = new (storage) LifeSignal;
  return *life;
}

void NotifyLifeChanged() {
  // The state itself is atomic; taking the lock orders the notification after
  // any waiter's test of it.
  { std::lock_guard<std::mutex> hold(Life().lock); }
  Life().changed.notify_all();
}

bool ValidIndex(int32_t index) {
  return index >= 0 && index < kMaxPorts;
}

// Takes a reference while at least one is held; false once the count is 0.
bool TryAddRef(PortSlot &slot) {
  int32_t refs = slot.refs.load();
  while (refs > 0) {
    if (slot.refs.compare_exchange_weak(refs, refs + 1)) return true;
  }
  return false;
}

// The count while the last reference's thread finishes the close: no
// reference can be taken and no open can claim the index until the entry is
// empty (a claim is one step on the count, see PortClaimIndex).
constexpr int32_t kFinishing = -2;

void ReleaseRef(int32_t index) {
  PortSlot &slot = Slots[index];
  int32_t refs = slot.refs.load();
  while (!slot.refs.compare_exchange_weak(refs, refs == 1 ? kFinishing : refs - 1)) {
  }
  if (refs != 1) return;
  PortContext *port = AtomicLoad(PortTable[index]);
  std::vector<DCB *> deferred;
  {
    std::lock_guard<std::mutex> hold(Life().lock);
    deferred.swap(slot.deferred);
  }
  const uint32_t generation = slot.generation.load();
  FinishPortClose(index, port);
  slot.refs.store(0);
  NotifyLifeChanged();
  // The port memory is the host's again; only the close requests are left.
  // They go back before the close counts as finished, so that an unload that
  // waits for the close finds every one of them answered.
  for (DCB *dcb : deferred) CompleteDCB(dcb);
  uint32_t closed = slot.closedGeneration.load();
  while (closed < generation && !slot.closedGeneration.compare_exchange_weak(closed, generation)) {
  }
  NotifyLifeChanged();
}

void EndTimerHold(PortSlot &slot) {
  if (slot.timerHolds.fetch_sub(1) == 1 && slot.closing.load() != 0) NotifyLifeChanged();
}

// A reference for a hold on the opening whose entry is `port`; false when
// there is none to take.
bool TakeRef(int32_t portIndex, PortSlot &slot, PortContext *port, PortHold::Wait wait) {
  if (!TryAddRef(slot)) {
    // The count is 0 while the entry is still set: a close is finishing. The
    // request is refused once it has finished, so that a host that gets 18
    // knows the driver no longer touches the port's memory. The finishing
    // thread runs no host code until it has emptied the entry.
    if (wait == PortHold::Wait::No) return false;
    std::unique_lock<std::mutex> hold(Life().lock);
    Life().changed.wait(hold,
                        [&] { return AtomicLoad(PortTable[portIndex]) != port || slot.refs.load() > 0; });
    return false;
  }
  // The count was above 0, so some opening of this index is alive; it must be
  // the one whose entry was read.
  if (AtomicLoad(PortTable[portIndex]) != port) {
    ReleaseRef(portIndex);
    return false;
  }
  return true;
}

}  // namespace

PortContext *PortContextFromHostMemory(void *memory) {
  if (memory == nullptr) return nullptr;
  const uintptr_t address = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t aligned = (address + 15u) & ~static_cast<uintptr_t>(15u);
  return reinterpret_cast<PortContext *>(aligned);
}

PortContext *PortLookup(int32_t portIndex) {
  if (!ValidIndex(portIndex)) return nullptr;
  return AtomicLoad(PortTable[portIndex]);
}

PortHold::PortHold(int32_t portIndex, Wait wait) : index_(portIndex) {
  if (!ValidIndex(portIndex)) return;
  PortContext *port = AtomicLoad(PortTable[portIndex]);
  if (port == nullptr) return;
  PortSlot &slot = Slots[portIndex];
  if (wait == Wait::No) {
    // Counted before the close flag is read; the close sets the flag before
    // the connection thread looks at the count (both sequentially consistent).
    slot.timerHolds.fetch_add(1);
    if (slot.closing.load() != 0 || !TakeRef(portIndex, slot, port, wait)) {
      EndTimerHold(slot);
      return;
    }
    timerHold_ = true;
  } else if (!TakeRef(portIndex, slot, port, wait)) {
    return;
  }
  port_ = port;
  ++t_holds;
}

void PortHold::Release() {
  if (port_ == nullptr) return;
  port_ = nullptr;
  --t_holds;
  ReleaseRef(index_);
  if (timerHold_) {
    timerHold_ = false;
    EndTimerHold(Slots[index_]);
  }
}

void PortWaitForTimerRuns(PortContext *port) {
  if (port->TableSlot <= 0) return;
  PortSlot &slot = Slots[port->TableSlot - 1];
  std::unique_lock<std::mutex> hold(Life().lock);
  Life().changed.wait(hold, [&] { return slot.closing.load() == 0 || slot.timerHolds.load() == 0; });
}

int32_t PortHoldsOfThisThread() {
  return t_holds;
}

// A claimed index counts -1: no reference can be taken, no other open claims it.
// The claim is one step on the count, which is 0 only while no port uses the
// index: neither open, nor closing, nor finishing its close.
bool PortClaimIndex(int32_t portIndex) {
  int32_t free = 0;
  return Slots[portIndex].refs.compare_exchange_strong(free, -1);
}

void PortUnclaimIndex(int32_t portIndex) {
  int32_t claimed = -1;
  Slots[portIndex].refs.compare_exchange_strong(claimed, 0);
}

void PortBeginOpen(PortContext *port, int32_t portIndex) {
  PortSlot &slot = Slots[portIndex];
  port->TableSlot = portIndex + 1;
  slot.closing.store(0);
  slot.generation.fetch_add(1);
  slot.refs.store(2);  // the port's own, and its connection thread's
}

void PortGoLive(PortContext *port) {
  AtomicStore(PortTable[port->TableSlot - 1], port);
}

void PortOpenFailed(PortContext *port) {
  PortSlot &slot = Slots[port->TableSlot - 1];
  // The entry was never set, so only a reader that saw an earlier opening's
  // entry can hold a reference for a moment; it gives it back at once.
  int32_t expected = 2;
  while (!slot.refs.compare_exchange_weak(expected, -1)) {
    expected = 2;
    platform::SleepMs(1);
  }
  slot.closedGeneration.store(slot.generation.load());
}

void PortAddThreadRef(PortContext *port) {
  if (port->TableSlot > 0) Slots[port->TableSlot - 1].refs.fetch_add(1);
}

void PortDropThreadRef(PortContext *port) {
  if (port->TableSlot > 0) ReleaseRef(port->TableSlot - 1);
}

int32_t PortThreadBegins(PortContext *port) {
  ++t_holds;
  return port->TableSlot;
}

void PortThreadEnds(int32_t tableSlot) {
  --t_holds;
  if (tableSlot > 0) ReleaseRef(tableSlot - 1);
}

bool PortBeginClose(int32_t portIndex) {
  int32_t open = 0;
  return Slots[portIndex].closing.compare_exchange_strong(open, 1);
}

void PortDeferAnswer(int32_t portIndex, DCB *dcb) {
  std::lock_guard<std::mutex> hold(Life().lock);
  Slots[portIndex].deferred.push_back(dcb);
}

void PortDropOpenRef(int32_t portIndex, DCB *deferred) {
  if (deferred != nullptr) PortDeferAnswer(portIndex, deferred);
  ReleaseRef(portIndex);
}

uint32_t PortGeneration(int32_t portIndex) {
  return Slots[portIndex].generation.load();
}

bool PortWaitClosed(int32_t portIndex, uint32_t generation, uint32_t timeoutMs) {
  PortSlot &slot = Slots[portIndex];
  auto closed = [&] { return slot.closedGeneration.load() >= generation; };
  std::unique_lock<std::mutex> hold(Life().lock);
  if (timeoutMs == 0) {
    Life().changed.wait(hold, closed);
    return true;
  }
  return Life().changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), closed);
}

void PortPlaceInTable(PortContext *port, int32_t portIndex) {
  PortClaimIndex(portIndex);
  PortBeginOpen(port, portIndex);
  PortDropThreadRef(port);
  PortGoLive(port);
}

void PortTakeFromTable(PortContext *port) {
  const int32_t index = port->TableSlot - 1;
  AtomicStore(PortTable[index], static_cast<PortContext *>(nullptr));
  PortAddThreadRef(port);
  PortOpenFailed(port);
  PortUnclaimIndex(index);
}
