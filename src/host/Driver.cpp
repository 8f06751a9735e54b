// The driver's export: clears the record's result fields, marks it busy and
// dispatches on its command; the completion step that hands a record back; and
// the static driver information record.
#include "Driver.h"

#include <cstring>

#include "Atomic.h"
#include "CloseChannel.h"
#include "HostServices.h"
#include "OpenChannel.h"
#include "PortContext.h"
#include "PortLife.h"
#include "Queues.h"
#include "Registration.h"
#include "Statistics.h"
#include "Trace.h"
#include "UnitContext.h"
#include "Units.h"

DriverInfoRecord DriverInfo = {
    2,                                             // meaning fixed by the host
    static_cast<uint16_t>(kPortContextAllocSize),  // PortContextSize
    0,                                             //
    static_cast<uint16_t>(sizeof(UnitContext)),    // UnitContextSize
    0,                                             //
    256,                                           //
    30,                                            //
    256,                                           //
    0,                                             // KeepWriteResult
    0,                                             // DefaultRetrys
    20,                                            // DefaultDelay
    10000,                                         // DefaultTimeOut
    0,                                             // not used
    30000,                                         // DefaultWatchTime
    "ORVANTE Driver v1.00.00.00004 ",              // Description, zero-filled
    "ORVANTE",                                     // DriverName, zero-filled
};

const char *DriverName() {
  return DriverInfo.DriverName;
}

namespace {

// The record of the innermost Driver call on this thread and whether the
// completion step has handed it back, so the exception guard never answers a
// record twice.
thread_local const DCB *t_entryRecord = nullptr;
thread_local bool t_entryCompleted = false;

void WriteInt16s(DCB *dcb, const int16_t *values, size_t count) {
  std::memcpy(dcb->DataArea, values, count * sizeof(int16_t));
}

// A command whose answer goes into the data area cannot be answered without
// one: the record is completed with error 15 instead of writing through a null
// address.
bool RefusedWithoutDataArea(DCB *dcb) {
  if (dcb->DataArea != nullptr) return false;
  Trace(nullptr, kTraceFail, nullptr, 0, "Driver: command %d without a data area", dcb->Cmd);
  dcb->DriverError = kErrNotSupported;
  CompleteDCB(dcb);
  return true;
}

// Command 9: w, then the number of whole w-bit elements in 1920 bits, twice.
// A width of 0 has no such number: the answer is 0, 0, 0 with error 15.
void AnswerBlockSizes(DCB *dcb) {
  const int16_t w = dcb->BitWidth;
  if (w == 0) {
    const int16_t none[3] = {0, 0, 0};
    WriteInt16s(dcb, none, 3);
    dcb->DriverError = kErrNotSupported;
    return;
  }
  const int16_t count = static_cast<int16_t>(1920 / w);
  const int16_t sizes[3] = {w, count, count};
  WriteInt16s(dcb, sizes, 3);
}

void Dispatch(DCB *dcb) {
  const int cmd = dcb->Cmd;
  // A cancel names a record that the connection thread or the request timer
  // may be answering at this very moment: CancelDcb makes these writes under
  // PortLock, once the port is known.
  if (cmd != kCmdCancelDcb) AcceptDcb(dcb);

  switch (cmd) {
    case kCmdInitialise: {
      if (RefusedWithoutDataArea(dcb)) return;
      HostCallbackFn callback = nullptr;
      std::memcpy(&callback, dcb->DataArea, sizeof callback);
      __atomic_store_n(&HostCallback, callback, __ATOMIC_RELEASE);
      CompleteDCB(dcb);
      return;
    }
    case kCmdOpenPort:
      OpenChannel(dcb);
      return;
    case kCmdEmptyText:
      if (RefusedWithoutDataArea(dcb)) return;
      static_cast<char *>(dcb->DataArea)[0] = '\0';
      CompleteDCB(dcb);
      return;
    case kCmdDriverInfo: {
      if (RefusedWithoutDataArea(dcb)) return;
      DriverInfoRecord *info = &DriverInfo;
      std::memcpy(dcb->DataArea, &info, sizeof info);
      CompleteDCB(dcb);
      return;
    }
    case kCmdRegister:
      dcb->HostStatus = RegisterBoardsAndPorts(static_cast<const RegistrationRecord *>(dcb->DataArea))
                            ? kHostStatusOk
                            : kHostStatusRegistrationFailed;
      return;
    case kCmdAccepted19:
    case kCmdAccepted22:
    case kCmdAccepted36:
      return;
    default:
      break;
  }

  if (cmd != kCmdCancelDcb) dcb->RequestTime = HostTimeStamp();
  // The hold keeps the port's record, lock and arrays in place until this call
  // returns, also when a close runs meanwhile on another thread or from a
  // completion function on this one.
  PortHold hold(dcb->PortIndex);
  PortContext *port = hold.Port();
  if (port == nullptr) {
    // No port, hence no lock and no driver thread that could hold the record.
    if (cmd == kCmdCancelDcb) {
      AcceptDcb(dcb);
      dcb->RequestTime = HostTimeStamp();
    }
    dcb->DriverError = kErrBadPort;
    CompleteDCB(dcb);
    return;
  }

  switch (cmd) {
    case kCmdNop2:
      CompleteDCB(dcb);
      return;
    case kCmdOpenUnit:
      OpenUnit(dcb);
      return;
    case kCmdRead:
    case kCmdWrite:
    case kCmdWaitUnit:
    case kCmdRead20:
    case kCmdWrite21:
      AppendDCB(dcb);
      return;
    case kCmdCancelDcb:
      CancelDcb(port, dcb);
      return;
    case kCmdCancelUnit:
      CancelUnitRequests(port, dcb);
      return;
    case kCmdCancelPort:
      CancelPortRequests(port, dcb);
      return;
    case kCmdClosePort:
      CloseChannel(dcb, hold);
      return;
    case kCmdNoOperation:
      AtomicStore(dcb->Busy, static_cast<uint8_t>(0));
      return;
    case kCmdBlockSizes:
      if (RefusedWithoutDataArea(dcb)) return;
      AnswerBlockSizes(dcb);
      CompleteDCB(dcb);
      return;
    case kCmdStatistics:
      if (RefusedWithoutDataArea(dcb)) return;
      CopyStatistics(port, dcb->DataArea, dcb->UnitIndex);
      CompleteDCB(dcb);
      return;
    case kCmdHostTrace:
      SetHostTrace(port, static_cast<uint8_t>(dcb->UnitIndex & 0xFF),
                   reinterpret_cast<HostTraceFn>(reinterpret_cast<void (*)()>(dcb->Completion)));
      AtomicStore(dcb->Busy, static_cast<uint8_t>(0));
      return;
    case kCmdValueOne: {
      if (RefusedWithoutDataArea(dcb)) return;
      const int16_t one = 1;
      WriteInt16s(dcb, &one, 1);
      CompleteDCB(dcb);
      return;
    }
    case kCmdAccepted35:
      return;
    default:
      dcb->DriverError = kErrNotSupported;
      CompleteDCB(dcb);
      return;
  }
}

// Commands whose record may sit in a unit queue, where another thread answers
// it; after an exception the dispatcher cannot tell whether it still holds it.
bool MayHandOver(int cmd) {
  switch (cmd) {
    case kCmdOpenUnit:
    case kCmdRead:
    case kCmdWrite:
    case kCmdWaitUnit:
    case kCmdRead20:
    case kCmdWrite21:
    case kCmdCancelDcb:
      return true;
    default:
      return false;
  }
}

// Commands that are answered by the return alone, without the completion step.
bool AnsweredByReturn(int cmd) {
  return cmd == kCmdRegister || cmd == kCmdAccepted19 || cmd == kCmdAccepted22 || cmd == kCmdAccepted35 ||
         cmd == kCmdAccepted36 || cmd == kCmdNoOperation || cmd == kCmdHostTrace;
}

// No C++ exception may reach the host. When one escapes a handler, a record
// that this call has not handed back and that no queue can hold is completed
// with error 15; a registration is answered as failed.
void RecoverFromException(DCB *dcb, int cmd) {
  Trace(nullptr, kTraceFail, nullptr, 0, "Driver: command %d ended by an exception", cmd);
  if (t_entryCompleted || MayHandOver(cmd)) return;
  if (cmd == kCmdRegister) {
    dcb->HostStatus = kHostStatusRegistrationFailed;
    return;
  }
  if (AnsweredByReturn(cmd)) return;
  dcb->DriverError = kErrNotSupported;
  CompleteDCB(dcb);
}

}  // namespace

void AcceptDcb(DCB *dcb) {
  if (!(DriverInfo.KeepWriteResult == 1 && dcb->Cmd == kCmdWrite)) {
    dcb->DriverError = kErrNone;
    dcb->HostStatus = kHostStatusOk;
    dcb->HostStatus2 = 0;
  }
  AtomicStore(dcb->Busy, static_cast<uint8_t>(1));
}

ORV_EXPORT void ORV_CDECL Driver(DCB *dcb) {
  if (dcb == nullptr) return;
  const int cmd = dcb->Cmd;
  // The host may call Driver again from a completion function: keep the outer call's state.
  const DCB *outerRecord = t_entryRecord;
  const bool outerCompleted = t_entryCompleted;
  t_entryRecord = dcb;
  t_entryCompleted = false;
  try {
    Dispatch(dcb);
  } catch (...) {
    try {
      RecoverFromException(dcb, cmd);
    } catch (...) {
    }
  }
  t_entryRecord = outerRecord;
  t_entryCompleted = outerCompleted;
}

int32_t CompleteDCB(DCB *dcb) {
  dcb->HostStatus = kHostStatusOk;
  dcb->HostStatus2 = 0;
  if (dcb->DriverError != kErrNone) {
    for (const ErrorMapEntry *entry = ErrorMap; entry->DriverError != -1; ++entry) {
      if (entry->DriverError == dcb->DriverError) {
        dcb->HostStatus = entry->HostStatus;
        break;
      }
    }
    if (dcb->HostStatus == kHostStatusOk) {
      dcb->HostStatus = kHostStatusFailed;
      ReportFailedDcb(dcb);
    }
  }
  dcb->RequestTime = HostElapsedSince(dcb->RequestTime);
  // Read the completion function before the record is handed back: once Busy
  // is 0 the host may reuse the record.
  const DcbCompletionFn completion = dcb->Completion;
  if (dcb == t_entryRecord) t_entryCompleted = true;
  AtomicStore(dcb->Busy, static_cast<uint8_t>(0));
  if (completion == nullptr) return 0;
  return completion(dcb);
}
