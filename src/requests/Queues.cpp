// The per-unit request queues: AppendDCB accepts a request and queues it on its
// unit's ControlQueue or DataQueue, or refuses it at once; DoReply hands a
// request back with its driver error.
#include "Queues.h"

#include <cstdint>

#include "Driver.h"
#include "HostServices.h"
#include "PortContext.h"
#include "Statistics.h"
#include "Trace.h"

namespace {

constexpr uint32_t kLastDataType = 11;

unsigned Hex32(const void *address) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}

// The queue a request of an open unit belongs on, or null when its command or
// UnitType is not served (error 15). UnitType ranges are unsigned.
void *SelectQueue(UnitContext *unit, const DCB *dcb) {
  const uint32_t type = static_cast<uint32_t>(dcb->UnitType);
  switch (dcb->Cmd) {
    case kCmdOpenUnit:
    case kCmdWaitUnit:
      return unit->ControlQueue;
    case kCmdRead:
      if (dcb->UnitType == DeviceVersionType || dcb->UnitType == DeviceNameType) return unit->ControlQueue;
      return type <= kLastDataType ? unit->DataQueue : nullptr;
    case kCmdWrite:
      return type <= kLastDataType ? unit->DataQueue : nullptr;
    default:
      return nullptr;
  }
}

// The unit a request names, or null when its index lies outside the port's
// unit array or the record is not in use.
UnitContext *OpenUnitOf(PortContext *port, const DCB *dcb) {
  const int32_t index = dcb->UnitIndex;
  if (index < 0 || index >= port->UnitSlots || port->Units == nullptr) return nullptr;
  UnitContext *unit = UnitAt(port, index);
  return AtomicLoad(unit->InUse) != 0 ? unit : nullptr;
}

}  // namespace

void AppendDCB(DCB *dcb) {
  PortContext *port = PortLookup(dcb->PortIndex);
  if (port == nullptr) {
    DoReply(port, dcb, kErrBadPort);
    return;
  }
  platform::LockGuard hold(Lock(port));
  Trace(
      port, kTraceDcb, nullptr, 0,
      "AppendDCB -> DCB: 0x%08x, Cmd: %d, UnitType: 0x%08x, UnitAddress: 0x%08x, UnitCount: %d, RawType: %d, "
      "BitWidth: %d",
      Hex32(dcb), static_cast<int>(dcb->Cmd), static_cast<unsigned>(dcb->UnitType),
      static_cast<unsigned>(dcb->UnitAddress), static_cast<int>(dcb->UnitCount),
      static_cast<int>(dcb->RawType), static_cast<int>(dcb->BitWidth));
  dcb->DriverError = kErrNotSupported;
  // The dispatcher stamped RequestTime a moment ago, on this thread: the same
  // stamp serves as QueuedTime and saves a call of the host clock.
  SetQueuedTime(dcb, dcb->RequestTime);
  UnitContext *unit = OpenUnitOf(port, dcb);
  if (unit == nullptr) {
    dcb->DriverError = kErrUnitNotOpen;
  } else if (void *queue = SelectQueue(unit, dcb)) {
    dcb->DriverError = kErrNone;
    QueueAppend(queue, dcb);
    // A unit open or device-information read is answered by the connection
    // thread as soon as it wakes, and by the request timer at its next tick.
    if (queue == unit->ControlQueue) AtomicStore(port->ControlPending, 1);
    SignalWork(port);
  }
  if (dcb->DriverError != kErrNone) {
    Trace(port, kTraceDcb | kTraceFail, nullptr, 0,
          "AppendDCB DoReply -> DCB: 0x%08x, Cmd: %d, DriverError: %d, UnitType: 0x%08x, UnitAddress: 0x%08x",
          Hex32(dcb), static_cast<int>(dcb->Cmd), static_cast<int>(dcb->DriverError),
          static_cast<unsigned>(dcb->UnitType), static_cast<unsigned>(dcb->UnitAddress));
    DoReply(port, dcb, dcb->DriverError);
  }
  StatAdd(port, kStatDcbRequests, 1);
}

int32_t DoReply(PortContext *, DCB *dcb, int32_t error) {
  dcb->DriverError = error;
  return CompleteDCB(dcb);
}

void BeginDetachedAnswers(PortContext *port) {
  port->Answers->clear();
  port->AnswerNext = 0;
}

bool DetachForAnswer(PortContext *port, void *queue, DCB *dcb, int32_t error, const char *reason) {
  std::vector<DetachedAnswer> &answers = *port->Answers;
  if (answers.size() == answers.capacity()) return false;  // reserved at open; never grows here
  QueueRemove(queue, dcb);
  answers.push_back(DetachedAnswer{dcb, error, reason});
  return true;
}

bool NextDetachedAnswer(PortContext *port, DetachedAnswer *answer) {
  std::vector<DetachedAnswer> &answers = *port->Answers;
  while (port->AnswerNext < answers.size()) {
    DetachedAnswer &next = answers[port->AnswerNext++];
    if (next.Dcb == nullptr) continue;
    *answer = next;
    next.Dcb = nullptr;
    return true;
  }
  answers.clear();
  port->AnswerNext = 0;
  return false;
}
