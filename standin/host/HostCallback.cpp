// The host callback and its services: one-shot timers run on one host timer
// thread, the host's millisecond clock (which tests can move forward) and the
// switch that makes timer creation fail.
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <map>
#include <mutex>
#include <thread>

#include "StandInHost.h"

namespace standin {
namespace {

struct Timer {
  int32_t portIndex = 0;
  HostTimerHandlerFn handler = nullptr;
  bool armed = false;
  uint64_t due = 0;       // host time in ms (64 bits: never wraps)
  uint64_t armOrder = 0;  // keeps timers with the same due time in the order they were armed
};

constexpr int32_t kMaxHandle = 32767;  // the driver keeps handles as int16

struct TimerState {
  std::mutex lock;
  std::condition_variable wake;
  std::map<int32_t, Timer> timers;
  int32_t lastHandle = 0;
  uint64_t armCount = 0;
  uint64_t handlerCalls = 0;
  uint64_t clockOffset = 0;
  bool refuse = false;
  bool stop = false;
  uint64_t generation = 0;  // a stopped thread that still runs a handler ends on its return
  std::thread thread;
};

// Never destroyed, so a driver thread that still calls in while the process
// exits finds it intact; the exit guard below only stops the timer thread.
TimerState &State() {
  static TimerState *state = new TimerState;
  return *state;
}

uint64_t RealMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t Now64(const TimerState &s) {
  return RealMs() + s.clockOffset;
}

// Runs due handlers in due order, each outside the lock. A released timer is
// gone from the table, so no new call of its handler starts after the release.
void TimerThread(uint64_t generation) {
  TimerState &s = State();
  std::unique_lock<std::mutex> hold(s.lock);
  while (!s.stop && s.generation == generation) {
    auto next = s.timers.end();
    for (auto it = s.timers.begin(); it != s.timers.end(); ++it) {
      if (!it->second.armed) continue;
      if (next == s.timers.end() || it->second.due < next->second.due ||
          (it->second.due == next->second.due && it->second.armOrder < next->second.armOrder)) {
        next = it;
      }
    }
    if (next == s.timers.end()) {
      s.wake.wait(hold);
      continue;
    }
    uint64_t now = Now64(s);
    if (next->second.due > now) {
      s.wake.wait_for(hold, std::chrono::milliseconds(next->second.due - now));
      continue;
    }
    next->second.armed = false;
    HostTimerHandlerFn handler = next->second.handler;
    int32_t port = next->second.portIndex;
    ++s.handlerCalls;
    hold.unlock();
    handler(port);
    hold.lock();
  }
}

// False when no thread could be started (the caller then refuses the timer;
// no exception may reach the driver).
bool StartThreadLocked(TimerState &s) {
  if (s.thread.joinable()) return true;
  s.stop = false;
  try {
    s.thread = std::thread(TimerThread, s.generation);
  } catch (const std::exception &) {
    return false;
  }
  return true;
}

int32_t CreateTimer(int32_t portIndex, HostTimerHandlerFn handler) {
  TimerState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.refuse || handler == nullptr || s.timers.size() >= static_cast<size_t>(kMaxHandle)) return -1;
  // Handles count up and wrap, so a released handle is not soon reused.
  int32_t handle = s.lastHandle;
  do {
    handle = handle >= kMaxHandle ? 1 : handle + 1;
  } while (s.timers.count(handle) != 0);
  if (!StartThreadLocked(s)) return -1;
  s.lastHandle = handle;
  Timer &t = s.timers[handle];
  t.portIndex = portIndex;
  t.handler = handler;
  return handle;
}

void ArmTimer(int32_t handle, int32_t periodMs) {
  TimerState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = s.timers.find(handle);
  if (it == s.timers.end()) return;
  it->second.armed = true;
  it->second.due = Now64(s) + static_cast<uint64_t>(periodMs > 0 ? periodMs : 0);
  it->second.armOrder = ++s.armCount;
  s.wake.notify_all();
}

// Does not wait for a handler call in progress: the driver releases its timer
// under its own lock, which that handler may be waiting for.
void ReleaseTimer(int32_t handle) {
  TimerState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  s.timers.erase(handle);
  s.wake.notify_all();
}

struct ExitGuard {
  ~ExitGuard() { ShutdownTimers(); }
} g_exitGuard;

}  // namespace

extern "C" int32_t ORV_CDECL HostCallbackEntry(int32_t service, ...) {
  va_list args;
  va_start(args, service);
  int32_t result = 0;
  switch (service) {
    case kServiceTimerCreate: {
      int32_t port = va_arg(args, int32_t);
      HostTimerHandlerFn handler = va_arg(args, HostTimerHandlerFn);
      result = CreateTimer(port, handler);
      break;
    }
    case kServiceTimerArm: {
      int32_t handle = va_arg(args, int32_t);
      int32_t period = va_arg(args, int32_t);
      ArmTimer(handle, period);
      break;
    }
    case kServiceTimerRelease:
      ReleaseTimer(va_arg(args, int32_t));
      break;
    case kServiceTimeStamp:
      result = static_cast<int32_t>(HostNow());
      break;
    case kServiceElapsed: {
      (void)va_arg(args, int32_t);
      uint32_t stamp = va_arg(args, uint32_t);
      result = static_cast<int32_t>(HostNow() - stamp);
      break;
    }
    default:
      break;
  }
  va_end(args);
  return result;
}

uint32_t HostNow() {
  TimerState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  return static_cast<uint32_t>(Now64(s));
}

void AdvanceHostClock(uint32_t milliseconds) {
  TimerState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  s.clockOffset += milliseconds;
  s.wake.notify_all();
}

void SetTimerRefusal(bool refuse) {
  TimerState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  s.refuse = refuse;
}

int TimerCount() {
  TimerState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  return static_cast<int>(s.timers.size());
}

uint64_t TimerHandlerCalls() {
  TimerState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.handlerCalls;
}

void ShutdownTimers() {
  TimerState &s = State();
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    s.timers.clear();
    s.stop = true;
    ++s.generation;
    s.wake.notify_all();
    thread = std::move(s.thread);
  }
  if (!thread.joinable()) return;
  // Called from a handler, the timer thread cannot wait for itself: it ends
  // when that handler returns.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace standin
