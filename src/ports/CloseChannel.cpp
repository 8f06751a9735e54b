// Closing a port (command 12) and the three cancels (commands 7, 10, 11). A
// cancelled DCB is handed back marked Cancelled, without the completion step: its
// DriverError and RequestTime stay as they were and its completion function is
// not called. Every hand-back happens under PortLock, in the same locked step that
// takes the DCB out of its queue or empties its batch or answer entry, so a DCB is
// handed back once: by the work cycle, the request timer, the connection thread
// or a cancel, whichever is first.
//
// A close stops the port's threads and gives up the port's own reference; the
// rest of it (cancelling what is left, destroying the lock, freeing the arrays,
// emptying the PortTable entry) is done by whoever gives up the last reference
// (PortLife.h). A close called from a thread that is inside the driver already
// (a completion function on the connection thread, the timer thread or the
// caller's own thread) cannot wait for that: it returns at once, and its request
// is completed by the thread that finishes the close.
#include "CloseChannel.h"

#include "AmsTcp.h"
#include "CADSSymbol.h"
#include "Dcb.h"
#include "Driver.h"
#include "HostServices.h"
#include "Notifications.h"
#include "PortContext.h"
#include "PortLife.h"
#include "Trace.h"

namespace {

void MarkCancelled(DCB *dcb) {
  dcb->HostStatus = kHostStatusCancelled;
  dcb->HostStatus2 = 0;
  AtomicStore(dcb->Busy, static_cast<uint8_t>(0));
}

void DrainQueue(uint8_t *head) {
  while (DCB *dcb = QueueTakeFirst(head)) MarkCancelled(dcb);
}

void DrainUnit(UnitContext *unit) {
  DrainQueue(unit->ControlQueue);
  DrainQueue(unit->DataQueue);
}

// The unit a request names, or null when its index lies outside the unit array.
UnitContext *UnitOf(PortContext *port, const DCB *dcb) {
  if (dcb->UnitIndex < 0 || dcb->UnitIndex >= port->UnitSlots || port->Units == nullptr) return nullptr;
  return UnitAt(port, dcb->UnitIndex);
}

constexpr int32_t kAnyUnit = -1;

// The DCBs of the batch under way and of the walk under way that belong to
// the unit (or to any unit) leave them. A DCB of the batch is still on its
// unit's DataQueue (it leaves the queue only when it is answered), so the
// drain of the queue, which runs next, marks it Cancelled: its entry is only
// emptied, and it is handed back once. This runs before the drain, while no
// DCB it looks at is the host's again: once the drain has handed a record back
// the host may already use it for another unit. A noted answer is on no
// queue: it is marked here.
void CancelTaken(PortContext *port, int32_t unitIndex) {
  if (port->BatchDCBs != nullptr) {
    for (DCB *&entry : *port->BatchDCBs) {
      if (entry == nullptr || (unitIndex != kAnyUnit && entry->UnitIndex != unitIndex)) continue;
      entry = nullptr;
    }
  }
  if (port->Answers != nullptr) {
    for (DetachedAnswer &answer : *port->Answers) {
      if (answer.Dcb == nullptr || (unitIndex != kAnyUnit && answer.Dcb->UnitIndex != unitIndex)) continue;
      MarkCancelled(answer.Dcb);
      answer.Dcb = nullptr;
    }
  }
}

// Marks every queued DCB of the port's units in use, and every DCB still in the
// batch or in a walk's answers, Cancelled. The caller holds PortLock.
void CancelAll(PortContext *port) {
  CancelTaken(port, kAnyUnit);
  for (int16_t i = 0; i < port->UnitSlots && port->Units != nullptr; ++i) {
    UnitContext *unit = UnitAt(port, i);
    if (AtomicLoad(unit->InUse) != 0) DrainUnit(unit);
  }
}

// The first half of a close: the threads are told to stop and the sockets shut
// down, under PortLock. The timer is not armed again once ShutdownThreads is
// set; it is released when the close finishes, after the last tick's reference.
void StopPort(PortContext *port) {
  {
    platform::LockGuard guard(Lock(port));
    AtomicStore(port->ShutdownThreads, 1);
    CloseAndShutdownSocket(port, &port->sdPLC);
    CloseAndShutdownSocket(port, &port->sdConnect);
    // A connection thread that waits for work sees the close at once.
    SignalWork(port);
  }
  Trace(port, kTraceStartStop, nullptr, 0, "CloseChannel: %s", port->PortName);
}

}  // namespace

void FinishPortClose(int32_t portIndex, PortContext *port) {
  if (port != nullptr) {
    // No tick holds the port any more, so none can arm the timer again. It is
    // released outside PortLock: a host may make the release wait for a run
    // of the handler that is under way.
    ReleaseTimer(port);
    {
      platform::LockGuard guard(Lock(port));
      // Requests still queued would never be answered once the port is gone:
      // they go back to the host as cancelled.
      CancelAll(port);
    }
    port->PortLock.destroy();
    port->WorkEvent.destroy();
    port->RcvEvent.destroy();
    FreePortArrays(port);
    port->TableSlot = 0;
  }
  AtomicStore(PortTable[portIndex], static_cast<PortContext *>(nullptr));
}

void CloseChannel(DCB *dcb, PortHold &hold) {
  const int32_t portIndex = dcb->PortIndex;
  PortContext *port = hold.Port();
  // This request's own reference aside, does the thread hold the port (or
  // another one) already?
  const bool insideDriver = PortHoldsOfThisThread() > 1;
  const uint32_t generation = PortGeneration(portIndex);
  if (!PortBeginClose(portIndex)) {
    // Another close of this port is under way: this one changes nothing. It is
    // answered "no open port" once that close has finished, when the driver
    // no longer touches the port memory: by the finishing thread when this
    // thread cannot wait for it.
    dcb->DriverError = kErrBadPort;
    if (insideDriver) {
      PortDeferAnswer(portIndex, dcb);
      hold.Release();
      return;
    }
    hold.Release();
    PortWaitClosed(portIndex, generation, 0);
    CompleteDCB(dcb);
    return;
  }
  if (!insideDriver) DeleteNotificationsBeforeClose(port);
  StopPort(port);
  PortDropOpenRef(portIndex, insideDriver ? dcb : nullptr);
  hold.Release();
  if (insideDriver) return;
  PortWaitClosed(portIndex, generation, 0);
  CompleteDCB(dcb);
}

bool CloseAllPorts(uint32_t timeoutMs) {
  bool allClosed = true;
  for (int32_t i = 0; i < kMaxPorts; ++i) {
    // A close that is finishing has emptied the entry already, but its
    // requests may still be going back: it counts as closed once they have.
    uint32_t generation = PortGeneration(i);
    PortHold hold(i);
    if (hold) generation = PortGeneration(i);
    // A close under way (one sent from a completion returns before it ends)
    // is waited for like the ones begun here.
    if (hold && PortBeginClose(i)) {
      if (PortHoldsOfThisThread() <= 1) DeleteNotificationsBeforeClose(hold.Port());
      StopPort(hold.Port());
      PortDropOpenRef(i, nullptr);
    }
    hold.Release();
    if (!PortWaitClosed(i, generation, timeoutMs)) allClosed = false;
  }
  return allClosed;
}

void CancelPortRequests(PortContext *port, DCB *dcb) {
  {
    platform::LockGuard guard(Lock(port));
    CancelAll(port);
  }
  CompleteDCB(dcb);
}

void CancelUnitRequests(PortContext *port, DCB *dcb) {
  UnitContext *unit = UnitOf(port, dcb);
  if (unit != nullptr && AtomicLoad(unit->InUse) != 0) {
    platform::LockGuard guard(Lock(port));
    CancelTaken(port, dcb->UnitIndex);
    DrainUnit(unit);
  }
  CompleteDCB(dcb);
}

void CancelDcb(PortContext *port, DCB *dcb) {
  platform::LockGuard guard(Lock(port));
  // The dispatcher's first writes for this request, made here under PortLock:
  // the work cycle or the request timer may be answering this very record, and
  // they write its fields under the same lock.
  AcceptDcb(dcb);
  dcb->RequestTime = HostTimeStamp();
  if (UnitContext *unit = UnitOf(port, dcb)) {
    QueueRemove(unit->ControlQueue, dcb);
    QueueRemove(unit->DataQueue, dcb);
  }
  for (DCB *&entry : *port->BatchDCBs) {
    if (entry != dcb) continue;
    entry = nullptr;
    break;
  }
  for (DetachedAnswer &answer : *port->Answers) {
    if (answer.Dcb == dcb) answer.Dcb = nullptr;
  }
  MarkCancelled(dcb);
}

void ReleaseTimer(PortContext *port) {
  if (port->RequestTimerHandle == -1) return;
  HostTimerRelease(port->RequestTimerHandle);
  port->RequestTimerHandle = -1;
}

void FreePortArrays(PortContext *port) {
  delete port->BatchItems;
  port->BatchItems = nullptr;
  delete port->BatchDCBs;
  port->BatchDCBs = nullptr;
  delete port->BatchWriteData;
  port->BatchWriteData = nullptr;
  delete port->Answers;
  port->Answers = nullptr;
  FreeNotifications(port);
}
