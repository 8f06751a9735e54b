// The host callback and its services: one-shot timers, each run on a thread of
// its own, the host's millisecond clock (which tests can move forward; read
// without a lock) and the switch that makes timer creation fail.
#if defined(__linux__)
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "StandInHost.h"

namespace standin {
namespace {

// One timer with a thread of its own, so that the handlers of many ports run
// side by side and arming one timer never scans the others. Its thread sleeps
// until the timer is due, runs the handler outside every lock, and ends once
// the timer is released.
struct Timer {
  TimerModel model = TimerModel::Replace;
  // LockedRuns: held by the thread for each run of the handler and by every
  // arm and release, so a timer's runs, arms and releases are serialised.
  std::recursive_mutex runLock;
  std::mutex lock;
  std::condition_variable wake;  // arming, release, the clock moving; a handler's end
  int32_t portIndex = 0;
  HostTimerHandlerFn handler = nullptr;
  bool armed = false;
  bool running = false;  // the handler is being called
  bool released = false;
  uint64_t due = 0;  // host time in ms (64 bits: never wraps)
  // RunPerArm: the due times of the runs still to come, one per arm (armed
  // and due then stand for the earliest).
  std::multiset<uint64_t> dues;
  std::atomic<bool> ended{false};
  std::thread thread;
};

constexpr int32_t kMaxHandle = 32767;  // the driver keeps handles as int16

// The table of timers. Its lock is held only to find, add or take out a timer,
// never while a handler runs or a timer thread waits.
struct TimerState {
  std::mutex lock;
  std::map<int32_t, std::shared_ptr<Timer>> timers;
  std::vector<std::shared_ptr<Timer>> released;  // threads still to be joined
  int32_t lastHandle = 0;
  bool refuse = false;
};

// The clock offset and the call count are read without any lock.
std::atomic<uint64_t> g_clockOffset{0};
std::atomic<uint64_t> g_handlerCalls{0};
std::atomic<uint64_t> g_armsWhilePending{0};
// Releases made by a run of the released timer's own handler (a host whose
// release waits for the running handler would never return from one).
std::atomic<uint64_t> g_releasesFromOwnRun{0};
// A host whose arm service takes its time: each arm made by a handler run
// waits this long before it arms (0: none), and the arms waiting are counted.
std::atomic<uint32_t> g_armDelayMs{0};
std::atomic<int> g_armsDelayed{0};
// The timer whose handler this thread runs, if any.
thread_local const void *t_runningTimer = nullptr;

// The model of the timers created from now on; first from ORVANTE_HOST_TIMERS.
TimerModel ModelFromEnvironment() {
  const char *text = std::getenv("ORVANTE_HOST_TIMERS");
  TimerModel model = TimerModel::Replace;
  if (text != nullptr) ParseTimerModel(text, &model);
  return model;
}
std::atomic<TimerModel> g_model{ModelFromEnvironment()};

// Never destroyed, so a driver thread that still calls in while the process
// exits finds it intact; the exit guard below only stops the timer threads.
TimerState &State() {
  static TimerState *state = new TimerState;
  return *state;
}

uint64_t RealMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t Now64() {
  return RealMs() + g_clockOffset.load(std::memory_order_relaxed);
}

// A released timer's handler is not called any more once the release has
// returned: the flag is tested under the timer's lock before every call.
void TimerThread(std::shared_ptr<Timer> t) {
#if defined(__linux__)
  // The benchmark tells the host's own CPU time apart by this name.
  pthread_setname_np(pthread_self(), kTimerThreadName);
#endif
  std::unique_lock<std::mutex> hold(t->lock);
  while (!t->released) {
    if (!t->armed) {
      t->wake.wait(hold);
      continue;
    }
    const uint64_t now = Now64();
    if (t->due > now) {
      t->wake.wait_for(hold, std::chrono::milliseconds(t->due - now));
      continue;
    }
    if (t->model == TimerModel::RunPerArm) {
      t->dues.erase(t->dues.begin());
      t->armed = !t->dues.empty();
      if (t->armed) t->due = *t->dues.begin();
    } else {
      t->armed = false;
    }
    t->running = true;
    hold.unlock();
    {
      std::unique_lock<std::recursive_mutex> run(t->runLock, std::defer_lock);
      if (t->model == TimerModel::LockedRuns) run.lock();
      // A release that came while this thread waited for the run lock wins.
      bool released = false;
      if (t->model == TimerModel::LockedRuns) {
        std::lock_guard<std::mutex> check(t->lock);
        released = t->released;
      }
      if (!released) {
        g_handlerCalls.fetch_add(1);
        t_runningTimer = t.get();
        t->handler(t->portIndex);
        t_runningTimer = nullptr;
      }
    }
    hold.lock();
    t->running = false;
    t->wake.notify_all();
  }
  t->ended = true;
}

// Joins the threads of released timers that have ended (the caller holds the
// table lock); an ended thread calls nothing any more.
void ReapEndedLocked(TimerState &s) {
  std::vector<std::shared_ptr<Timer>> keep;
  for (std::shared_ptr<Timer> &t : s.released) {
    if (t->ended && t->thread.joinable()) {
      t->thread.join();
    } else if (t->thread.joinable()) {
      keep.push_back(t);
    }
  }
  s.released.swap(keep);
}

void MarkReleased(Timer &t) {
  std::lock_guard<std::mutex> hold(t.lock);
  t.released = true;
  t.dues.clear();
  t.wake.notify_all();
}

// The run lock of a LockedRuns timer, held for an arm or a release.
std::unique_lock<std::recursive_mutex> RunLockOf(Timer &t) {
  std::unique_lock<std::recursive_mutex> run(t.runLock, std::defer_lock);
  if (t.model == TimerModel::LockedRuns) run.lock();
  return run;
}

std::shared_ptr<Timer> Find(int32_t handle) {
  TimerState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = s.timers.find(handle);
  return it == s.timers.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Timer>> AllTimers() {
  TimerState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  std::vector<std::shared_ptr<Timer>> all;
  for (auto &entry : s.timers) all.push_back(entry.second);
  return all;
}

// -1 when the timer cannot be made (no exception may reach the driver).
int32_t CreateTimer(int32_t portIndex, HostTimerHandlerFn handler) {
  TimerState &s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  ReapEndedLocked(s);
  if (s.refuse || handler == nullptr || s.timers.size() >= static_cast<size_t>(kMaxHandle)) return -1;
  // Handles count up and wrap, so a released handle is not soon reused.
  int32_t handle = s.lastHandle;
  do {
    handle = handle >= kMaxHandle ? 1 : handle + 1;
  } while (s.timers.count(handle) != 0);
  std::shared_ptr<Timer> t;
  try {
    t = std::make_shared<Timer>();
    t->model = g_model.load();
    t->portIndex = portIndex;
    t->handler = handler;
    t->thread = std::thread(TimerThread, t);
  } catch (const std::exception &) {
    return -1;
  }
  s.lastHandle = handle;
  s.timers[handle] = t;
  return handle;
}

void ArmTimer(int32_t handle, int32_t periodMs) {
  const uint32_t delayMs = g_armDelayMs.load();
  if (delayMs != 0 && t_runningTimer != nullptr) {
    g_armsDelayed.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    g_armsDelayed.fetch_sub(1);
  }
  std::shared_ptr<Timer> t = Find(handle);
  if (t == nullptr) return;
  std::unique_lock<std::recursive_mutex> run = RunLockOf(*t);
  std::lock_guard<std::mutex> hold(t->lock);
  const uint64_t due = Now64() + static_cast<uint64_t>(periodMs > 0 ? periodMs : 0);
  if (t->armed) g_armsWhilePending.fetch_add(1);
  if (t->model == TimerModel::RunPerArm) {
    t->dues.insert(due);
    t->due = *t->dues.begin();
  } else {
    t->due = due;
  }
  t->armed = true;
  t->wake.notify_all();
}

// Replace and RunPerArm do not wait for a handler call in progress; LockedRuns
// waits for it (a run on another thread) like every arm does.
void ReleaseTimer(int32_t handle) {
  TimerState &s = State();
  std::shared_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.timers.find(handle);
    if (it == s.timers.end()) return;
    t = it->second;
    if (t_runningTimer == t.get()) g_releasesFromOwnRun.fetch_add(1);
    s.timers.erase(it);
    s.released.push_back(t);
  }
  std::unique_lock<std::recursive_mutex> run = RunLockOf(*t);
  MarkReleased(*t);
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
  return static_cast<uint32_t>(Now64());
}

void AdvanceHostClock(uint32_t milliseconds) {
  g_clockOffset.fetch_add(milliseconds);
  // Timer threads that sleep towards a due time look at the clock again.
  for (const std::shared_ptr<Timer> &t : AllTimers()) {
    std::lock_guard<std::mutex> hold(t->lock);
    t->wake.notify_all();
  }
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
  return g_handlerCalls.load();
}

uint64_t TimerArmsWhilePending() {
  return g_armsWhilePending.load();
}

uint64_t TimerReleasesFromItsOwnRun() {
  return g_releasesFromOwnRun.load();
}

void SetTimerArmDelay(uint32_t milliseconds) {
  g_armDelayMs.store(milliseconds);
}

int TimerArmsDelayed() {
  return g_armsDelayed.load();
}

void SetTimerModel(TimerModel model) {
  g_model.store(model);
}

TimerModel CurrentTimerModel() {
  return g_model.load();
}

bool ParseTimerModel(const char *text, TimerModel *model) {
  static const struct {
    const char *name;
    TimerModel model;
  } kNames[] = {{"replace", TimerModel::Replace},
                {"locked", TimerModel::LockedRuns},
                {"per-arm", TimerModel::RunPerArm}};
  for (const auto &entry : kNames) {
    if (std::strcmp(text, entry.name) != 0) continue;
    *model = entry.model;
    return true;
  }
  return false;
}

void WaitForDueTimers() {
  for (const std::shared_ptr<Timer> &t : AllTimers()) {
    std::unique_lock<std::mutex> hold(t->lock);
    t->wake.wait(hold, [&] { return t->released || (!t->running && !(t->armed && t->due <= Now64())); });
  }
}

void ShutdownTimers() {
  TimerState &s = State();
  std::vector<std::shared_ptr<Timer>> stopping;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    for (auto &entry : s.timers) stopping.push_back(entry.second);
    s.timers.clear();
  }
  for (const std::shared_ptr<Timer> &t : stopping) MarkReleased(*t);
  {
    std::lock_guard<std::mutex> hold(s.lock);
    stopping.insert(stopping.end(), s.released.begin(), s.released.end());
    s.released.clear();
  }
  // Joined without the table lock: a handler that is still running may call
  // the timer services before it returns.
  for (const std::shared_ptr<Timer> &t : stopping) {
    if (!t->thread.joinable()) continue;
    if (t->thread.get_id() == std::this_thread::get_id()) {
      t->thread.detach();  // called from a handler: its thread ends when the handler returns
    } else {
      t->thread.join();
    }
  }
}

}  // namespace standin
