// The port's periodic host timer: the rate window, the answers of the control
// queues, and the watch limit for what waits there.
#include "RequestTimer.h"

#include <cstdio>
#include <cstring>

#include "CADSApp.h"
#include "Dcb.h"
#include "HostServices.h"
#include "PortContext.h"
#include "PortLife.h"
#include "Queues.h"
#include "Replies.h"
#include "Statistics.h"
#include "Trace.h"

namespace {

constexpr int8_t kTextRawType = 7;
constexpr int32_t kTimerFloorMs = 5;
// The longest an idle port goes without a tick. A request queued on an idle
// port's ControlQueue does not wait for it: the connection thread, which the
// queueing wakes, answers the control queues at once.
constexpr uint32_t kIdleTickMaxMs = 1000;

enum class Answer { Reply, Wait };

// The failure answer of a request that needs the unit's device while it is
// unreachable: the port is disconnected, or the device's last read failed.
bool DeviceUnreachable(PortContext *port, UnitContext *unit, int32_t *error, const char **reason) {
  if (AtomicLoad(port->ConnectionDown) == 1) {
    *error = kErrConnectionFailed;
    *reason = "ConnectionFailed";
    return true;
  }
  if (AtomicLoad(unit->DeviceFailed) == 1) {
    *error = kErrConnectionFailed;
    *reason = "RequestHasFailed";
    return true;
  }
  return false;
}

// Decides the answer of one ControlQueue DCB of command cmd; sets *error and *reason.
// The device's version and name are failed like a unit open while the device
// is unreachable, instead of being answered "Ok" with an empty or stale text.
Answer Decide(PortContext *port, UnitContext *unit, DCB *dcb, int8_t cmd, int32_t *error,
              const char **reason) {
  *error = kErrNone;
  *reason = "";
  if (cmd == kCmdOpenUnit || cmd == kCmdWaitUnit) {
    if (DeviceUnreachable(port, unit, error, reason)) return Answer::Reply;
    return AtomicLoad(unit->DeviceOnline) == 0 ? Answer::Wait : Answer::Reply;
  }
  const bool version = cmd == kCmdRead && dcb->UnitType == DeviceVersionType;
  const bool name = cmd == kCmdRead && dcb->UnitType == DeviceNameType;
  if ((version || name) && dcb->RawType == kTextRawType && DeviceUnreachable(port, unit, error, reason)) {
    return Answer::Reply;
  }
  if (version) {
    if (dcb->RawType != kTextRawType) {
      *error = kErrBadDataType;
      *reason = "DeviceVersionBadDataType";
    } else {
      std::snprintf(static_cast<char *>(dcb->DataArea), kDcbDataBytes, "v%d.%d.0 (Build %d)",
                    unit->adsVersion.version, unit->adsVersion.revision, unit->adsVersion.build);
    }
    return Answer::Reply;
  }
  if (name) {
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

// Decides every DCB of the unit's ControlQueue; those to be answered are taken
// off the queue and noted, and answered once the walk is done.
void DecideControlQueue(PortContext *port, UnitContext *unit, uint32_t watchLimit) {
  for (DCB *dcb = QueueFirst(unit->ControlQueue); dcb != nullptr;) {
    DCB *next = QueueNext(dcb);
    // The host writes Cmd without PortLock, so it is read once. A record whose
    // Cmd has become 7 is being cancelled by the host; the cancel takes it.
    const int8_t cmd = DcbCommand(dcb);
    if (cmd != kCmdCancelDcb) {
      int32_t error;
      const char *reason;
      Answer answer = Decide(port, unit, dcb, cmd, &error, &reason);
      if (HostElapsedSince(GetQueuedTime(dcb)) > watchLimit) {
        error = kErrWatchtimeTimeout;
        reason = "WatchtimeTimeout";
        answer = Answer::Reply;
      }
      if (answer == Answer::Reply && !DetachForAnswer(port, unit->ControlQueue, dcb, error, reason)) return;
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
// next tick is the one that closes the rate window, or at most kIdleTickMaxMs
// away (never sooner than the short period).
int32_t IdlePeriod(PortContext *port) {
  const uint32_t elapsed = HostElapsedSince(port->RateWindowStart);
  uint32_t left = elapsed < kRateWindowMs ? kRateWindowMs - elapsed : 0;
  if (left > kIdleTickMaxMs) left = kIdleTickMaxMs;
  const int32_t shortPeriod = ShortPeriod(port);
  return left > static_cast<uint32_t>(shortPeriod) ? static_cast<int32_t>(left) : shortPeriod;
}

// The control queues' walk, under PortLock: what was due when it began is
// answered; what the completion functions queue again waits for the next one.
ControlAnswers Walk(PortContext *port) {
  platform::LockGuard guard(Lock(port));
  const uint32_t watchLimit = WatchLimit();
  BeginDetachedAnswers(port);
  for (int16_t i = 0; i < port->UnitSlots; ++i) {
    UnitContext *unit = UnitAt(port, i);
    if (AtomicLoad(unit->InUse) != 0) DecideControlQueue(port, unit, watchLimit);
  }
  ControlAnswers result;
  result.answered = AnswerDetached(port, "RequestTimer");
  for (int16_t i = 0; i < port->UnitSlots && !result.waiting; ++i) {
    UnitContext *unit = UnitAt(port, i);
    result.waiting = AtomicLoad(unit->InUse) != 0 && QueueFirst(unit->ControlQueue) != nullptr;
  }
  return result;
}

// One tick under PortLock; returns the period to arm the timer with.
int32_t Tick(PortContext *port) {
  platform::LockGuard guard(Lock(port));
  RunRateWindow(port);
  // Something still waits (or was queued again by a completion): the next tick
  // comes at the short period.
  return Walk(port).waiting ? ShortPeriod(port) : IdlePeriod(port);
}

}  // namespace

ControlAnswers AnswerControlQueues(PortContext *port) {
  if (AtomicExchange(port->ControlPending, 0) == 0) return ControlAnswers{};
  const ControlAnswers result = Walk(port);
  // What still waits is looked at again after the thread's next pass.
  if (result.waiting) AtomicStore(port->ControlPending, 1);
  return result;
}

// The timer is armed again outside PortLock: a host may serialise a timer's
// runs and arms with a lock of its own, which a run holds while it waits for
// PortLock. The tick's reference keeps the timer alive until the arm: the timer
// is released only by whoever finishes the close, once every reference is
// gone, and a close that began meanwhile has set ShutdownThreads, which stops
// the next run from arming it again. So at most one arm is ever pending.
extern "C" void ORV_CDECL RequestTimer(int32_t portIndex) {
  // A close that is finishing has no use for the tick: the hold does not wait for it.
  PortHold hold(portIndex, PortHold::Wait::No);
  if (!hold || AtomicLoad(hold.Port()->ShutdownThreads) != 0) return;
  PortContext *port = hold.Port();
  const int32_t period = Tick(port);
  if (AtomicLoad(port->ShutdownThreads) == 0) HostTimerArm(port->RequestTimerHandle, period);
}
