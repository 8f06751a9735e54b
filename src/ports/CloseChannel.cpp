// Closing a port (command 12) and the three cancels (commands 7, 10, 11). A
// cancelled DCB is handed back marked Cancelled, without the completion step: its
// DriverError and RequestTime stay as they were and its completion function is
// not called. Every hand-back happens under PortLock, in the same locked step that
// takes the DCB out of its queue or empties its batch entry, so a DCB is handed
// back once: by the work cycle, the request timer or a cancel, whichever is first.
#include "CloseChannel.h"

#include "ADSThread.h"
#include "AmsTcp.h"
#include "CADSSymbol.h"
#include "Dcb.h"
#include "Driver.h"
#include "HostServices.h"
#include "PortContext.h"
#include "RequestTimer.h"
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
  if (dcb->UnitIndex < 0 || dcb->UnitIndex >= port->UnitSlots) return nullptr;
  return UnitAt(port, dcb->UnitIndex);
}

// Marks every queued DCB of the port's units in use, and every DCB still in the
// batch, Cancelled. The caller holds PortLock.
void CancelAll(PortContext *port) {
  for (int16_t i = 0; i < port->UnitSlots; ++i) {
    UnitContext *unit = UnitAt(port, i);
    if (AtomicLoad(unit->InUse) != 0) DrainUnit(unit);
  }
  if (port->BatchDCBs == nullptr) return;
  for (DCB *&entry : *port->BatchDCBs) {
    if (entry == nullptr) continue;
    MarkCancelled(entry);
    entry = nullptr;
  }
}

}  // namespace

void CloseChannel(DCB *dcb) {
  const int32_t portIndex = dcb->PortIndex;
  PortContext *port = PortLookup(portIndex);
  Lock(port).Lock();
  AtomicStore(port->ShutdownThreads, 1);
  CloseAndShutdownSocket(port, &port->sdPLC);
  CloseAndShutdownSocket(port, &port->sdConnect);
  // A connection thread that waits for work sees the close at once.
  SignalWork(port);
  Lock(port).Unlock();
  Trace(port, kTraceStartStop, nullptr, 0, "CloseChannel: %s", port->PortName);
  while (AtomicLoad(port->ADSThreadRunning) != 0) platform::SleepMs(10);

  Lock(port).Lock();
  if (port->RequestTimerHandle != -1) {
    HostTimerRelease(port->RequestTimerHandle);
    port->RequestTimerHandle = -1;
  }
  // Requests still queued would never be answered once the port is gone: they
  // go back to the host as cancelled.
  CancelAll(port);
  Lock(port).Unlock();
  // The host's release does not wait for a handler call already under way (it
  // cannot: such a call may be waiting for PortLock, which was held above). A
  // handler that runs now sees ShutdownThreads and leaves the lock alone, but one
  // that got past that test still takes the lock: wait for it before the lock goes.
  WaitForRequestTimerIdle(portIndex);
  port->PortLock.destroy();
  port->WorkEvent.destroy();

  delete port->BatchItems;
  port->BatchItems = nullptr;
  delete port->BatchDCBs;
  port->BatchDCBs = nullptr;
  delete port->BatchWriteData;
  port->BatchWriteData = nullptr;

  AtomicStore(PortTable[portIndex], static_cast<PortContext *>(nullptr));
  // A handler that read the entry just before it was emptied may still be looking
  // at ShutdownThreads; once it has finished the host may free the port memory.
  WaitForRequestTimerIdle(portIndex);
  CompleteDCB(dcb);
}

void CancelPortRequests(DCB *dcb) {
  PortContext *port = PortLookup(dcb->PortIndex);
  {
    platform::LockGuard guard(Lock(port));
    CancelAll(port);
  }
  CompleteDCB(dcb);
}

void CancelUnitRequests(DCB *dcb) {
  PortContext *port = PortLookup(dcb->PortIndex);
  UnitContext *unit = UnitOf(port, dcb);
  if (unit != nullptr && AtomicLoad(unit->InUse) != 0) {
    platform::LockGuard guard(Lock(port));
    DrainUnit(unit);
    for (DCB *&entry : *port->BatchDCBs) {
      if (entry == nullptr || entry->UnitIndex != dcb->UnitIndex) continue;
      MarkCancelled(entry);
      entry = nullptr;
    }
  }
  CompleteDCB(dcb);
}

void CancelDcb(DCB *dcb) {
  PortContext *port = PortLookup(dcb->PortIndex);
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
  MarkCancelled(dcb);
}
