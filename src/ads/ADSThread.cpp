// The connection thread of a port: connects to the message router, hands the
// connection to the receive thread, runs the work cycle over the port's units, and while the
// router is unreachable answers queued data requests with "ConnectionFailed".
#include "ADSThread.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "ADSRcvThread.h"
#include "AmsTcp.h"
#include "CADSApp.h"
#include "Dcb.h"
#include "HostServices.h"
#include "Notifications.h"
#include "PortContext.h"
#include "PortLife.h"
#include "Queues.h"
#include "RequestTimer.h"
#include "Statistics.h"
#include "Trace.h"
#include "WorkCycle.h"

namespace {

constexpr uint32_t kRcvThreadPollMs = 10;
constexpr uint32_t kSleepSliceMs = 50;
// The longest wait of an idle connection thread before it looks at the port
// again without being woken.
constexpr uint32_t kIdleCheckMs = 1000;
constexpr int32_t kErrConnectionFailed = 23;
// The connect time of each address of a router list without ConnectTimeout.
constexpr uint32_t kListConnectTimeoutMs = 5000;

bool ShuttingDown(PortContext *port) {
  return AtomicLoad(port->ShutdownThreads) != 0;
}

// Sleeps `milliseconds` (a negative Delay counts as 0) in short slices, so a
// port that is being closed is never kept waiting by a long pause.
void PauseMs(PortContext *port, int32_t milliseconds) {
  uint32_t left = milliseconds > 0 ? static_cast<uint32_t>(milliseconds) : 0;
  do {
    const uint32_t slice = left < kSleepSliceMs ? left : kSleepSliceMs;
    platform::SleepMs(slice);
    left -= slice;
  } while (left > 0 && !ShuttingDown(port));
}

bool AnyUnitInUse(PortContext *port) {
  const int16_t slots = RelaxedLoad(port->UnitSlots);
  for (int16_t i = 0; i < slots; ++i) {
    if (AtomicLoad(UnitAt(port, i)->InUse) != 0) return true;
  }
  return false;
}

unsigned SocketText(platform::SocketHandle s) {
  return static_cast<unsigned>(s);
}

// A fresh connecting socket in sdConnect, bound to LocalNetworkAddress when one is set.
platform::SocketHandle CreateConnectSocket(PortContext *port) {
  const platform::SocketHandle s = platform::SocketCreateTcp();
  AtomicStore(port->sdConnect, s);
  if (s == platform::kNoSocket || port->LocalNetworkAddress[0] == 0) return s;
  uint8_t a[4];
  if (!platform::ParseDottedIpv4(port->LocalNetworkAddress, a)) {
    Trace(port, kTraceConnection | kTraceFail, nullptr, 0,
          "ADSThread: Failed to resolve LocalNetworkAddress '%s'", port->LocalNetworkAddress);
  } else if (!platform::SocketBind(s, a, 0)) {
    Trace(port, kTraceConnection | kTraceFail, nullptr, 0,
          "ADSThread: Bind to LocalNetworkAddress '%d.%d.%d.%d' failed", a[0], a[1], a[2], a[3]);
  } else {
    Trace(port, kTraceConnection, nullptr, 0,
          "ADSThread: Bind to LocalNetworkAddress '%d.%d.%d.%d' succeeded", a[0], a[1], a[2], a[3]);
  }
  return s;
}

void TraceConnectFailure(PortContext *port, int error, platform::SocketHandle s) {
  const uint32_t level = kTraceConnection | kTraceFail;
  if (error == platform::kErrConnAborted) {
    Trace(port, level, nullptr, 0,
          "ADSThread: Failed to connect 'WSAECONNABORTED' (sdConnect: 0x%08x), bad router setup?",
          SocketText(s));
  } else if (error == platform::kErrTimedOut) {
    Trace(port, level, nullptr, 0, "ADSThread: Failed to connect 'WSAETIMEDOUT' (sdConnect: 0x%08x)",
          SocketText(s));
  } else {
    Trace(port, level, nullptr, 0, "ADSThread: Failed to connect, WSAError: %d (sdConnect: 0x%08x)", error,
          SocketText(s));
  }
}

enum class ConnectResult { Connected, Failed, Abandoned };

bool FailQueuedRequests(PortContext *port);

// How long a connect may be pending before the queued reads and writes are
// answered as in the disconnected phase: a connect that a reachable router
// answers at once never fails them.
constexpr uint32_t kConnectQuietMs = 100;

// Waits for the connect begun on `s` to end: at most `timeoutMs` (0: as long
// as the platform's connect waits), and no longer than the port stays open.
// While it is pending the port's queued reads and writes are answered with
// "ConnectionFailed", as in the disconnected phase (a pass every Delay ms).
// On failure *error is the socket error (10060 when the time ran out, 10004
// when the port closed).
bool FinishConnect(PortContext *port, platform::SocketHandle s, platform::ConnectState state,
                   uint32_t timeoutMs, int *error) {
  const uint32_t started = HostTimeStamp();
  uint32_t nextAnswers = kConnectQuietMs;
  while (state == platform::ConnectState::Pending) {
    const uint32_t elapsed = HostElapsedSince(started);
    if (ShuttingDown(port)) {
      *error = 10004;
      return false;
    }
    if (timeoutMs != 0 && elapsed >= timeoutMs) {
      *error = platform::kErrTimedOut;
      return false;
    }
    if (elapsed >= nextAnswers) {
      const int32_t delay = RelaxedLoad(port->Delay);
      nextAnswers = elapsed + (FailQueuedRequests(port) && delay > 0 ? static_cast<uint32_t>(delay) : 0);
    }
    AnswerControlQueues(port);
    uint32_t slice = kSleepSliceMs;
    if (timeoutMs != 0 && timeoutMs - elapsed < slice) slice = timeoutMs - elapsed;
    if (nextAnswers > elapsed && nextAnswers - elapsed < slice) slice = nextAnswers - elapsed;
    state = platform::SocketConnectWait(s, slice);
  }
  if (state == platform::ConnectState::Failed) *error = platform::SocketLastError();
  return state == platform::ConnectState::Connected;
}

// Connects a new socket to RouterEndpoint; Connected when the connection now
// sits in sdPLC, Failed when the connect failed (traced), Abandoned when the
// port is closing. A socket whose connect failed is given up and the next
// connect creates (and binds) a new one: whether a socket may connect a second
// time after a failed connect differs between socket implementations.
ConnectResult Connect(PortContext *port, uint32_t timeoutMs) {
  const platform::SocketHandle s = CreateConnectSocket(port);
  if (s != platform::kNoSocket && ShuttingDown(port)) {
    // The close may have come before the socket was stored, and then nobody
    // would end a connect that hangs: do not start it.
    CloseAndShutdownSocket(port, &port->sdConnect);
    return ConnectResult::Abandoned;
  }
  // The connect also ends when the port closes: a close that came just before
  // it cannot stop it by shutting the socket down.
  int error = platform::SocketLastError();
  if (s == platform::kNoSocket ||
      !FinishConnect(port, s, platform::SocketConnectStart(s, port->RouterEndpoint), timeoutMs, &error)) {
    TraceConnectFailure(port, error, s);
    CloseAndShutdownSocket(port, &port->sdConnect);
    return ConnectResult::Failed;
  }

  StatAdd(port, kStatOkConnAttempts, 1);
  platform::Ipv4Endpoint local{};
  platform::SocketLocalEndpoint(s, &local);
  Trace(port, kTraceConnection, nullptr, 0,
        "ADSThread: Connected to device using local endpoint %d.%d.%d.%d:%d, socket 0x%08x -> creating "
        "AdsRcvThread",
        local.Address[0], local.Address[1], local.Address[2], local.Address[3], local.Port, SocketText(s));

  platform::LockGuard guard(Lock(port));
  // The closer may have taken the socket while the connect ran; then it is gone.
  const platform::SocketHandle taken = AtomicExchange(port->sdConnect, platform::kNoSocket);
  if (taken == platform::kNoSocket) return ConnectResult::Abandoned;
  AtomicStore(port->sdPLC, taken);
  AtomicStore(port->ConnectionDown, 0);
  AtomicStore(port->StopRcvThread, 0);
  // The port's receive thread takes the connection over.
  AtomicStore(port->RcvThreadRunning, 1);
  port->RcvEvent.get().Set();
  return ConnectResult::Connected;
}

// Resets WorkEvent before a pass looks at the queues: a request queued from
// here on sets it again, so the wait after the pass cannot miss it.
void ArmWorkEvent(PortContext *port) {
  port->WorkEvent.get().Reset();
  AtomicStore(port->WorkSignalled, 0);
}

// After a pass that carried out no exchange: waits until a request is queued on
// one of the port's units, the port closes, the receive thread ends, or the
// periodic check is due. An idle port costs one wake-up per check.
void WaitForWork(PortContext *port, uint32_t milliseconds) {
  if (ShuttingDown(port) || AtomicLoad(port->sdPLC) == platform::kNoSocket) return;
  port->WorkEvent.get().Wait(milliseconds);
}

// One pass over the port's units; true when it issued at least one request or
// handed a request back. Every request advances InvokeId, which only this
// thread writes.
bool WorkPass(PortContext *port, int firstPass) {
  const uint32_t invokeBefore = port->InvokeId;
  bool handedBack = false;
  const int16_t slots = RelaxedLoad(port->UnitSlots);
  for (int16_t i = 0; i < slots && !ShuttingDown(port); ++i) {
    UnitContext *unit = UnitAt(port, i);
    if (AtomicLoad(unit->InUse) != 0 && DoSomeWork(port, unit, firstPass)) handedBack = true;
  }
  if (!ShuttingDown(port)) NotificationWork(port);
  AtomicAdd(port->WorkPasses, 1u);
  return handedBack || port->InvokeId != invokeBefore;
}

// Delay is the pause after a pass that carried out exchanges or handed requests
// back, so a busy unit is served at most once per Delay (also when the host
// queues a request again from its completion); after a pass that found nothing
// to do the thread waits for work instead, so an idle port costs nothing and a
// request queued on it is sent at once.
void WorkLoop(PortContext *port) {
  int firstPass = 1;
  bool waited = true;
  while (AtomicLoad(port->sdPLC) != platform::kNoSocket) {
    ArmWorkEvent(port);
    port->SpinForAnswer = waited || RelaxedLoad(port->Delay) <= 0 ? 1 : 0;
    // The control queues after the pass: a unit open whose device information
    // the pass has just read is answered in the same round.
    const bool passWorked = WorkPass(port, firstPass);
    const bool worked = AnswerControlQueues(port).answered || passWorked;
    firstPass = 0;
    waited = !worked;
    if (worked) {
      PauseMs(port, RelaxedLoad(port->Delay));
    } else {
      WaitForWork(port, kIdleCheckMs);
    }
    if (ShuttingDown(port)) break;
  }
  Trace(port, kTraceConnection, nullptr, 0, "ADSThread: Exiting thread (ShutdownThreads: %d, sdPLC: 0x%08x)",
        AtomicLoad(port->ShutdownThreads), SocketText(AtomicLoad(port->sdPLC)));
}

// Ends the port's receive thread once ShutdownThreads is set: it is woken
// and waited for, since it may still be about to look at the port.
void StopReceiveThread(PortContext *port) {
  port->RcvEvent.get().Set();
  while (AtomicLoad(port->RcvThreadAlive) != 0) platform::SleepMs(kRcvThreadPollMs);
}

// Ends a connection, or an attempt whose connect failed. Once the receive
// thread has ended no other thread can be inside a call on this attempt's
// socket (this thread is the only sender), so the sockets retired during the
// attempt are closed here.
void EndConnection(PortContext *port) {
  AtomicStore(port->StopRcvThread, 1);
  CloseAndShutdownSocket(port, &port->sdPLC);
  for (int polls = 1; AtomicLoad(port->RcvThreadRunning) != 0; ++polls) {
    platform::SleepMs(kRcvThreadPollMs);
    if (polls % 10 == 0) ShutdownRetiredSockets(port);
  }
  CloseRetiredSockets(port);
  EndNotifications(port);
}

// Answers the data requests that are queued when the pass begins with
// "ConnectionFailed": all are taken off their queues first, then answered, so
// a request that a completion function queues again waits for the next pass.
// True when a request was answered.
bool FailQueuedRequests(PortContext *port) {
  platform::LockGuard guard(Lock(port));
  BeginDetachedAnswers(port);
  const int16_t slots = RelaxedLoad(port->UnitSlots);
  for (int16_t i = 0; i < slots; ++i) {
    UnitContext *unit = UnitAt(port, i);
    if (AtomicLoad(unit->InUse) == 0) continue;
    while (DCB *dcb = QueueFirst(unit->DataQueue)) {
      if (!DetachForAnswer(port, unit->DataQueue, dcb, kErrConnectionFailed, "ConnectionFailed")) break;
    }
  }
  bool answered = false;
  DetachedAnswer answer;
  while (NextDetachedAnswer(port, &answer)) {
    answered = true;
    DCB *dcb = answer.Dcb;
    dcb->DriverError = kErrConnectionFailed;
    Trace(port, kTraceDcb | kTraceFail, nullptr, 0,
          "RequestTimer DoReply ->DCB: 0x%08x, Cmd: %d, DriverError: %d (Reason: %s), UnitType: 0x%08x, "
          "UnitAddress: 0x%08x",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(dcb)), DcbCommand(dcb), kErrConnectionFailed,
          "ConnectionFailed", static_cast<unsigned>(dcb->UnitType), static_cast<unsigned>(dcb->UnitAddress));
    DoReply(port, dcb, kErrConnectionFailed);
  }
  return answered;
}

// The pause before the next attempt: WatchTime; with ReconnectDelay set,
// ReconnectDelay after a connection was lost, doubled after every further
// failed attempt, never above WatchTime.
class ReconnectPause {
 public:
  explicit ReconnectPause(const PortContext *port)
      : delay_(port->ReconnectDelay > 0 ? static_cast<uint32_t>(port->ReconnectDelay) : 0), next_(delay_) {}
  uint32_t After(bool connectionWasMade) {
    const uint32_t watchTime = WatchTime > 0 ? static_cast<uint32_t>(WatchTime) : 0;
    if (delay_ == 0) return watchTime;
    if (connectionWasMade) next_ = delay_;
    const uint32_t pause = next_ < watchTime ? next_ : watchTime;
    next_ = static_cast<uint32_t>(std::min<uint64_t>(2ull * next_, watchTime));
    return pause;
  }

 private:
  uint32_t delay_;
  uint32_t next_;
};

void DisconnectedPhase(PortContext *port, uint32_t length) {
  AtomicStore(port->ConnectionDown, 1);
  port->DisconnectTime = HostTimeStamp();
  for (;;) {
    const uint32_t elapsed = HostElapsedSince(port->DisconnectTime);
    if (elapsed >= length) return;
    // Tested after the reset, as the work loop does: a close that signals
    // between the two is seen here, not one periodic check later.
    ArmWorkEvent(port);
    if (ShuttingDown(port)) return;
    // After a pass that answered requests the next one comes Delay later, so a
    // host that queues them again from its completions is answered once per
    // Delay. Otherwise requests queued meanwhile wake the thread; with none it
    // looks again at the periodic check, so Delay 0 does not spin here either.
    const bool failed = FailQueuedRequests(port);
    if (AnswerControlQueues(port).answered || failed) {
      PauseMs(port, RelaxedLoad(port->Delay));
      continue;
    }
    const uint32_t left = length - elapsed;
    port->WorkEvent.get().Wait(left < kIdleCheckMs ? left : kIdleCheckMs);
  }
}

// The response event, created once per thread; without it no request can
// wait for its answer, so the port does not connect.
bool HaveResponseEvent(PortContext *port) {
  if (port->RspEvent == nullptr) port->RspEvent = new (std::nothrow) platform::ManualEvent();
  if (port->RspEvent != nullptr && port->RspEvent->Ready()) return true;
  delete port->RspEvent;
  port->RspEvent = nullptr;
  Trace(port, kTraceConnection | kTraceFail, nullptr, 0, "ADSThread: Cannot create the response event");
  return false;
}

// One connection attempt: the router addresses in order until one connects.
// "Failed conn attempts" counts the attempt once when a connect was tried and
// none succeeded. Returns true when a connection was made (whatever ended it).
bool ConnectionAttempt(PortContext *port) {
  if (!HaveResponseEvent(port)) return false;
  const std::vector<std::string> addresses = RouterAddresses(port->RouterAddress);
  const int count = static_cast<int>(addresses.size());
  // ConnectTimeout bounds each address's connect; without it a list keeps a
  // dead first address from holding the others back for the platform's wait.
  uint32_t timeoutMs = 0;
  if (port->ConnectTimeout > 0) {
    timeoutMs = static_cast<uint32_t>(port->ConnectTimeout);
  } else if (count > 1) {
    timeoutMs = kListConnectTimeoutMs;
  }
  bool tried = false;
  ConnectResult result = ConnectResult::Failed;
  for (int i = 0; i < count && result == ConnectResult::Failed && (i == 0 || !ShuttingDown(port)); ++i) {
    const char *address = addresses[i].c_str();
    const char *why = nullptr;
    if (!ResolveAddress(address, &port->RouterEndpoint, kDefaultRouterPort, &why)) {
      Trace(port, kTraceConnection | kTraceFail, nullptr, 0, "Failed to Resolve address '%s': %s", address,
            why);
      continue;
    }
    const platform::Ipv4Endpoint &e = port->RouterEndpoint;
    Trace(port, kTraceConnection, nullptr, 0,
          "ADSThread: Resolved address '%s' to IP address '%d.%d.%d.%d:%d', trying to connect", address,
          e.Address[0], e.Address[1], e.Address[2], e.Address[3], e.Port);
    tried = true;
    result = Connect(port, timeoutMs);
    // No other thread uses a socket whose connect failed: close it before the next one.
    if (result != ConnectResult::Connected) CloseRetiredSockets(port);
    if (result == ConnectResult::Connected && count > 1) {
      Trace(port, kTraceConnection, nullptr, 0, "ADSThread: Using router address '%s' (%d of %d)", address,
            i + 1, count);
    }
  }
  if (!tried) return false;
  if (result == ConnectResult::Failed) {
    StatAdd(port, kStatFailedConnAttempts, 1);
    if (count > 1) {
      Trace(port, kTraceConnection | kTraceFail, nullptr, 0,
            "ADSThread: None of the %d router addresses '%s' connected", count, port->RouterAddress);
    }
  }
  if (result == ConnectResult::Connected) WorkLoop(port);
  EndConnection(port);
  return result == ConnectResult::Connected;
}

}  // namespace

void ADSThread(PortContext *port) {
  const int32_t tableSlot = PortThreadBegins(port);
  AtomicStore(port->ADSThreadRunning, 1);
  HaveResponseEvent(port);
  // A unit open queues its request after setting InUse, which wakes this wait.
  for (;;) {
    ArmWorkEvent(port);
    if (ShuttingDown(port) || AnyUnitInUse(port)) break;
    port->WorkEvent.get().Wait(kIdleCheckMs);
  }
  AtomicStore(port->sdConnect, platform::kNoSocket);
  ReconnectPause pause(port);
  while (!ShuttingDown(port)) {
    const bool connectionWasMade = ConnectionAttempt(port);
    DisconnectedPhase(port, pause.After(connectionWasMade));
  }
  // Whatever the close retired after the last attempt ended.
  CloseRetiredSockets(port);
  StopReceiveThread(port);
  delete port->RspEvent;
  port->RspEvent = nullptr;
  Trace(port, kTraceConnection, nullptr, 0, "ADSThread: Thread was exited (ShutdownThreads: %d)",
        AtomicLoad(port->ShutdownThreads));
  AtomicStore(port->ADSThreadRunning, 0);
  // The thread's reference goes last: its release may finish the port's close,
  // which a request timer run must never do.
  PortWaitForTimerRuns(port);
  PortThreadEnds(tableSlot);
}

// The port's threads are started here, by the open, and by no driver thread:
// an unload cannot come while the host's call of the open runs, and the open
// returns only once both threads run, so an unload always finds threads that
// can end (see platform::ThreadStart). The receive thread comes first; when
// the connection thread cannot be started it is stopped again.
// ADSThreadRunning is set before the thread runs, so that a close that
// follows the open at once still waits for the thread to end.
bool StartADSThread(PortContext *port) {
  AtomicStore(port->RcvThreadAlive, 1);
  PortAddThreadRef(port);
  if (!platform::StartThread([](void *p) { ADSRcvThread(static_cast<PortContext *>(p)); }, port,
                             platform::ThreadStart::UntilRunning)) {
    PortDropThreadRef(port);
    AtomicStore(port->RcvThreadAlive, 0);
    return false;
  }
  AtomicStore(port->ADSThreadRunning, 1);
  if (!platform::StartThread([](void *p) { ADSThread(static_cast<PortContext *>(p)); }, port,
                             platform::ThreadStart::UntilRunning)) {
    AtomicStore(port->ADSThreadRunning, 0);
    AtomicStore(port->ShutdownThreads, 1);
    StopReceiveThread(port);
    return false;
  }
  return true;
}
