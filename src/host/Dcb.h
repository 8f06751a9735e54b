// Command codes, driver error codes and host status values of the request record.
#pragma once

#include "HostAbi.h"

enum Command : int8_t {
  kCmdInitialise = 0,
  kCmdOpenPort = 1,
  kCmdNop2 = 2,
  kCmdOpenUnit = 3,
  kCmdRead = 4,
  kCmdWrite = 5,
  kCmdUnsupported6 = 6,
  kCmdCancelDcb = 7,
  kCmdNoOperation = 8,
  kCmdBlockSizes = 9,
  kCmdCancelUnit = 10,
  kCmdCancelPort = 11,
  kCmdClosePort = 12,
  kCmdEmptyText = 13,
  kCmdStatistics = 14,
  kCmdHostTrace = 15,
  kCmdDriverInfo = 16,
  kCmdWaitUnit = 17,
  kCmdRegister = 18,
  kCmdAccepted19 = 19,
  kCmdRead20 = 20,
  kCmdWrite21 = 21,
  kCmdAccepted22 = 22,
  kCmdValueOne = 30,
  kCmdAccepted35 = 35,
  kCmdAccepted36 = 36,
};

enum DriverErrorCode : int32_t {
  kErrNone = 0,
  kErrNotSupported = 15,
  kErrTimerRefused = 16,
  kErrNoFreePort = 17,
  kErrBadPort = 18,
  kErrWatchtimeTimeout = 21,
  kErrBadUnitAddress = 22,
  kErrConnectionFailed = 23,
  kErrBadDataType = 24,
  kErrUnitsFull = 26,
  kErrNoRouter = 30,
  kErrRequestFailed = 32,
  kErrUnitNotOpen = 33,
  kErrBadAmsAddress = 35,
};

enum HostStatusValue : int16_t {
  kHostStatusOk = 0,
  kHostStatusRegistrationFailed = 1,
  kHostStatusCancelled = 8194,  // 0x2002
  kHostStatusFailed = 8200,     // 0x2008
};

// Driver error to host status: 6-byte entries ended by code -1. It holds no
// entries before its end marker, so every non-zero error maps to Failed.
#pragma pack(push, 1)
struct ErrorMapEntry {
  int32_t DriverError;
  int16_t HostStatus;
};
#pragma pack(pop)
extern const ErrorMapEntry ErrorMap[];

// Data area helpers: QueuedTime is the word at byte 256 of the data area.
uint32_t GetQueuedTime(const DCB *dcb);
void SetQueuedTime(DCB *dcb, uint32_t stamp);

// The command of a record that a driver thread looks at while the record waits
// in a queue or in the batch. The host may write 7 (cancel) into it at any
// moment before it calls Driver with the record, so the byte is read as one
// relaxed atomic load; a caller that tests it more than once reads it once.
inline int8_t DcbCommand(const DCB *dcb) {
  return __atomic_load_n(&dcb->Cmd, __ATOMIC_RELAXED);
}
