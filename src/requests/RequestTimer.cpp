// The port's periodic host timer: the rate window, the answers of the control
// queues, and the watch limit for what waits there.
#include "RequestTimer.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "CADSApp.h"
#include "Dcb.h"
#include "HostServices.h"
#include "PortContext.h"
#include "Queues.h"
#include "Replies.h"
#include "Statistics.h"
#include "Trace.h"

namespace {

// Handler calls under way, by port index. A handler counts itself in before it
// reads the PortTable entry, so a close that sees 0 after emptying the entry
// knows that no handler can touch the port record any more.
std::atomic<int32_t> CallsInFlight[kMaxPorts];

constexpr int8_t kTextRawType = 7;
constexpr int32_t kTimerFloorMs = 5;
constexpr uint32_t kRateWindowMs = 10000;

enum class Answer { Reply, Wait };

// Decides the answer of one ControlQueue DCB of command cmd; sets *error and *reason.
Answer Decide(PortContext *port, UnitContext *unit, DCB *dcb, int8_t cmd, int32_t *error,
              const char **reason) {
  *error = kErrNone;
  *reason = "";
  if (cmd == kCmdOpenUnit || cmd == kCmdWaitUnit) {
    if (AtomicLoad(port->ConnectionDown) == 1) {
      *error = kErrConnectionFailed;
      *reason = "ConnectionFailed";
    } else if (AtomicLoad(unit->DeviceFailed) == 1) {
      *error = kErrConnectionFailed;
      *reason = "RequestHasFailed";
    } else if (AtomicLoad(unit->DeviceOnline) == 0) {
      return Answer::Wait;
    }
    return Answer::Reply;
  }
  if (cmd == kCmdRead && dcb->UnitType == DeviceVersionType) {
    if (dcb->RawType != kTextRawType) {
      *error = kErrBadDataType;
      *reason = "DeviceVersionBadDataType";
    } else {
      std::snprintf(static_cast<char *>(dcb->DataArea), kDcbDataBytes, "v%d.%d.0 (Build %d)",
                    unit->adsVersion.version, unit->adsVersion.revision, unit->adsVersion.build);
    }
    return Answer::Reply;
  }
  if (cmd == kCmdRead && dcb->UnitType == DeviceNameType) {
    if (dcb->RawType != kTextRawType) {
      *error = kErrBadDataType;
      *reason = "DeviceNameBadDataType";
    } else {
      // The name field is zero beyond the 16 bytes the device fills, so it is
      // always terminated; the copy takes the text and its zero byte.
      const size_t length = strnlen(unit->DeviceName, sizeof unit->DeviceName - 1);
      std::memcpy(dcb->DataArea, unit->DeviceName, length);
      static_cast<char *>(dcb->DataArea)[length] = 0;
    }
    return Answer::Reply;
  }
  *error = kErrNotSupported;
  return Answer::Reply;
}

// The watch limit, (3 x WatchTime) / 4 in 32-bit arithmetic.
uint32_t WatchLimit() {
  const int32_t triple = static_cast<int32_t>(3u * static_cast<uint32_t>(WatchTime));
  return static_cast<uint32_t>(triple / 4);
}

void AnswerControlQueue(PortContext *port, UnitContext *unit, uint32_t watchLimit) {
  DCB *dcb = QueueFirst(unit->ControlQueue);
  while (dcb != nullptr) {
    DCB *next = QueueNext(dcb);
    // The host writes Cmd without PortLock, so it is read once. A record whose
    // Cmd has become 7 is being cancelled by the host; the cancel takes it.
    const int8_t cmd = DcbCommand(dcb);
    if (cmd == kCmdCancelDcb) {
      dcb = next;
      continue;
    }
    int32_t error;
    const char *reason;
    Answer answer = Decide(port, unit, dcb, cmd, &error, &reason);
    if (HostElapsedSince(GetQueuedTime(dcb)) > watchLimit) {
      error = kErrWatchtimeTimeout;
      reason = "WatchtimeTimeout";
      answer = Answer::Reply;
    }
    if (answer == Answer::Reply) {
      QueueRemove(unit->ControlQueue, dcb);
      dcb->DriverError = error;
      TraceDoReply(port, "RequestTimer", dcb, error, reason);
      DoReply(port, dcb, error);
    }
    dcb = next;
  }
}

// The period while something waits in a ControlQueue: Delay, but never below
// the floor, so that Delay 0 does not run the handler back to back.
int32_t ShortPeriod(const PortContext *port) {
  return port->Delay > kTimerFloorMs ? port->Delay : kTimerFloorMs;
}

// The period while every ControlQueue is empty: nothing needs an answer, so the
// next tick is the one that closes the rate window (never sooner than the
// short period).
int32_t IdlePeriod(PortContext *port) {
  const uint32_t elapsed = HostElapsedSince(port->RateWindowStart);
  const uint32_t left = elapsed < kRateWindowMs ? kRateWindowMs - elapsed : 0;
  const int32_t shortPeriod = ShortPeriod(port);
  return left > static_cast<uint32_t>(shortPeriod) ? static_cast<int32_t>(left) : shortPeriod;
}

void Tick(PortContext *port) {
  platform::LockGuard guard(Lock(port));
  RunRateWindow(port);
  const uint32_t watchLimit = WatchLimit();
  bool waiting = false;
  for (int16_t i = 0; i < port->UnitSlots; ++i) {
    UnitContext *unit = UnitAt(port, i);
    if (AtomicLoad(unit->InUse) == 0) continue;
    AnswerControlQueue(port, unit, watchLimit);
    waiting = waiting || QueueFirst(unit->ControlQueue) != nullptr;
  }
  // Armed again under the lock: CloseChannel sets ShutdownThreads and releases
  // the timer under the same lock, so a released timer is never armed again.
  if (AtomicLoad(port->ShutdownThreads) != 0) return;
  port->TimerIdle = waiting ? 0 : 1;
  HostTimerArm(port->RequestTimerHandle, waiting ? ShortPeriod(port) : IdlePeriod(port));
}

}  // namespace

extern "C" void ORV_CDECL RequestTimer(int32_t portIndex) {
  if (portIndex < 0 || portIndex >= kMaxPorts) return;
  CallsInFlight[portIndex].fetch_add(1);
  PortContext *port = AtomicLoad(PortTable[portIndex]);
  if (port != nullptr && AtomicLoad(port->ShutdownThreads) == 0) Tick(port);
  CallsInFlight[portIndex].fetch_sub(1);
}

void WakeRequestTimer(PortContext *port) {
  if (port->TimerIdle == 0 || AtomicLoad(port->ShutdownThreads) != 0) return;
  port->TimerIdle = 0;
  HostTimerArm(port->RequestTimerHandle, ShortPeriod(port));
}

int32_t RequestTimerCallsInFlight(int32_t portIndex) {
  if (portIndex < 0 || portIndex >= kMaxPorts) return 0;
  return CallsInFlight[portIndex].load();
}

void WaitForRequestTimerIdle(int32_t portIndex) {
  while (RequestTimerCallsInFlight(portIndex) != 0) platform::SleepMs(1);
}
