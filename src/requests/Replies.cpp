// Completing the items of an exchange: data copy-back, counting, tracing and the
// hand-back of each DCB.
#include "Replies.h"

#include <algorithm>
#include <cstring>

#include "CADSSymbol.h"
#include "Dcb.h"
#include "Notifications.h"
#include "PortContext.h"
#include "Queues.h"
#include "Trace.h"

namespace {
unsigned DcbAddress(const DCB *dcb) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(dcb));
}
}  // namespace

void TraceDoReply(PortContext *port, const char *operation, const DCB *dcb, int32_t error,
                  const char *reason) {
  if (error == 0) {
    Trace(port, kTraceDcb, nullptr, 0,
          "%s DoReply -> DCB: 0x%08x, Cmd: %d, DriverError: %d, UnitType: 0x%08x, UnitAddress: 0x%08x",
          operation, DcbAddress(dcb), DcbCommand(dcb), 0, static_cast<unsigned>(dcb->UnitType),
          static_cast<unsigned>(dcb->UnitAddress));
  } else {
    Trace(port, kTraceDcb | kTraceFail, nullptr, 0,
          "%s DoReply -> DCB: 0x%08x, Cmd: %d, DriverError: %d (Reason: %s), UnitType: 0x%08x, UnitAddress: "
          "0x%08x",
          operation, DcbAddress(dcb), DcbCommand(dcb), error, reason ? reason : "",
          static_cast<unsigned>(dcb->UnitType), static_cast<unsigned>(dcb->UnitAddress));
  }
}

bool AnswerDetached(PortContext *port, const char *operation) {
  bool answered = false;
  DetachedAnswer answer;
  while (NextDetachedAnswer(port, &answer)) {
    TraceDoReply(port, operation, answer.Dcb, answer.Error, answer.Reason);
    DoReply(port, answer.Dcb, answer.Error);
    answered = true;
  }
  return answered;
}

// Runs under PortLock (re-entrant; the work cycle may hold it already). The DCB
// leaves the DataQueue and its batch entry is emptied before the host gets it
// back: the host's completion function may queue the very same record again
// (from inside the lock), and that new request must not be taken out with it.
void CompleteItem(PortContext *port, UnitContext *unit, int index, const uint8_t *data, int command,
                  int32_t result) {
  platform::LockGuard guard(Lock(port));
  std::vector<DCB *> &dcbs = *port->BatchDCBs;
  if (index < 0 || static_cast<size_t>(index) >= dcbs.size()) return;
  CADSSymbol &item = (*port->BatchItems)[index];
  // The device's bytes changed (or were read) whether or not the DCB is still there.
  if (dcbs[index] != nullptr || command == kCmdWrite) NoteCompletedItem(port, unit, item, command, result);
  DCB *dcb = dcbs[index];
  if (dcb == nullptr) return;  // completed or cancelled already
  const char *reason = nullptr;
  if (command == kCmdRead) {
    if (result != 0) {
      reason = "ReadRequestFailed";
    } else if (data == nullptr) {
      reason = "DataBufferIsMissing";
    } else {
      CopyReadData(port, unit, dcb, &item, data);
    }
  } else if (result != 0) {
    reason = "SingleWriteRequestFailed";
  }
  dcbs[index] = nullptr;
  QueueRemove(unit->DataQueue, dcb);
  const int32_t error = reason ? kErrRequestFailed : kErrNone;
  dcb->DriverError = error;
  TraceDoReply(port, "DoSomeWork", dcb, error, reason);
  if (error == kErrNone) {
    const int32_t values = dcb->RawType != 0 ? dcb->UnitCount : 1;
    port->ValueCount += static_cast<uint32_t>(values);
  }
  DoReply(port, dcb, error);
}

// Clears the data bytes the host declared (at most the 256 before QueuedTime) and
// copies the item's bytes as the device sent them. The item was built within the
// data area's bound, so the copy is never cut; the bound is applied again here so
// that no caller can write past the area.
bool CopyReadData(PortContext *, UnitContext *, DCB *dcb, CADSSymbol *item, const uint8_t *data) {
  uint8_t *area = static_cast<uint8_t *>(dcb->DataArea);
  const int32_t clear = std::min<int32_t>(dcb->DataLength, kDcbDataBytes);
  if (clear > 0) std::memset(area, 0, static_cast<size_t>(clear));
  std::memcpy(area, data, std::min(item->ByteSize, ReadItemBound(dcb)));
  return true;
}
