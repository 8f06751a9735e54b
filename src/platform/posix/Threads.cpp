// Threads, the recursive lock and the manual-reset event on POSIX threads.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "Platform.h"

namespace platform {
namespace {

struct StartRecord {
  ThreadFunction function;
  void *argument;
  bool wait;
  bool running;  // under Threads().lock
};

// The threads started here. They stay joinable: a thread that has ended puts
// itself on the finished list and is joined by the next start or by
// WaitForStartedThreads, which joins every one, so that an unload returns only
// once no thread of the library runs any more.
constexpr int kMaxFinished = 256;

struct ThreadTable {
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  int finishedCount = 0;
  pthread_t finished[kMaxFinished];
  bool joinAtExit = false;  // JoinFinishedAtExit registered
};

// Never destroyed (threads of a program may still end during its exit), and
// without memory of its own beyond the library's.
ThreadTable &Threads() {
  alignas(ThreadTable) static unsigned char storage[sizeof(ThreadTable)];
  static ThreadTable *table = new (storage) ThreadTable;
  return *table;
}

thread_local bool t_started = false;

// Threads that have ended are joined at the latest when the program exits (or
// the library is unloaded, after its stop hook).
struct JoinAtExit {
  ~JoinAtExit();
} g_joinAtExit;

void JoinFinished(ThreadTable &table, std::unique_lock<std::mutex> &hold) {
  pthread_t finished[kMaxFinished];
  const int count = table.finishedCount;
  for (int i = 0; i < count; ++i) finished[i] = table.finished[i];
  table.finishedCount = 0;
  hold.unlock();
  for (int i = 0; i < count; ++i) pthread_join(finished[i], nullptr);
  hold.lock();
}

JoinAtExit::~JoinAtExit() {
  ThreadTable &table = Threads();
  std::unique_lock<std::mutex> hold(table.lock);
  JoinFinished(table, hold);
}

void *RunThread(void *raw) {
  StartRecord *record = static_cast<StartRecord *>(raw);
  const ThreadFunction function = record->function;
  void *const argument = record->argument;
  ThreadTable &table = Threads();
  t_started = true;
  if (record->wait) {
    std::lock_guard<std::mutex> hold(table.lock);
    record->running = true;
    table.changed.notify_all();
  } else {
    delete record;
  }
  function(argument);
  std::lock_guard<std::mutex> hold(table.lock);
  --table.running;
  if (table.finishedCount < kMaxFinished) {
    table.finished[table.finishedCount++] = pthread_self();
  } else {
    pthread_detach(pthread_self());  // no room: nobody will join it
  }
  table.changed.notify_all();
  return nullptr;
}

// set is read and written under mutex. ready is written once, in the constructor, so Ready() reads
// it without the lock.
struct EventState {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  bool set;
  bool ready;
};

pthread_mutex_t *Mutex(unsigned char *storage) {
  return reinterpret_cast<pthread_mutex_t *>(storage);
}
EventState *Event(unsigned char *storage) {
  return reinterpret_cast<EventState *>(storage);
}
const EventState *Event(const unsigned char *storage) {
  return reinterpret_cast<const EventState *>(storage);
}

// At the end of the program (or, for a library, at its unload by the loader,
// after the unload has waited for them) the threads that have ended are
// joined, so that none is left unjoined when the process goes. A thread whose
// port was closed just before may still be on its way out: those get a short
// while; threads of ports still open at the end are not waited for longer.
constexpr uint32_t kExitJoinMs = 200;
void JoinFinishedAtExit() {
  WaitForStartedThreads(kExitJoinMs);
}

}  // namespace

bool StartThread(ThreadFunction function, void *argument, ThreadStart start) {
  if (function == nullptr) return false;
  const bool wait = start == ThreadStart::UntilRunning;
  StartRecord *record = new (std::nothrow) StartRecord{function, argument, wait, false};
  if (record == nullptr) return false;
  ThreadTable &table = Threads();
  std::unique_lock<std::mutex> hold(table.lock);
  if (!table.joinAtExit) table.joinAtExit = std::atexit(JoinFinishedAtExit) == 0;
  JoinFinished(table, hold);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RunThread, record) != 0) {
    delete record;
    return false;
  }
  ++table.running;
  if (wait) {
    table.changed.wait(hold, [&] { return record->running; });
    delete record;
  }
  return true;
}

bool WaitForStartedThreads(uint32_t timeoutMs) {
  ThreadTable &table = Threads();
  std::unique_lock<std::mutex> hold(table.lock);
  const int self = t_started ? 1 : 0;
  const bool ended = table.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                            [&] { return table.running <= self; });
  JoinFinished(table, hold);
  return ended;
}

// SleepMs(0) gives up the rest of the time slice, as Sleep(0) does on Windows;
// a zero nanosleep would still cost a timer round trip of tens of microseconds.
void SleepMs(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // 1500 ms becomes 1 s and 500000000 ns.
  timespec rest{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // When a signal interrupts it, nanosleep stores the time still to go in rest, so the loop sleeps
  // only the remainder.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

RecursiveLock::RecursiveLock() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_), "RecursiveLock storage too small");
  static_assert(alignof(pthread_mutex_t) <= 16, "RecursiveLock storage misaligned");
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // The owning thread may lock again without deadlock, and must call Unlock once for each Lock.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (storage_) pthread_mutex_t, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

RecursiveLock::~RecursiveLock() {
  pthread_mutex_destroy(Mutex(storage_));
}
void RecursiveLock::Lock() {
  pthread_mutex_lock(Mutex(storage_));
}
void RecursiveLock::Unlock() {
  pthread_mutex_unlock(Mutex(storage_));
}

ManualEvent::ManualEvent() {
  static_assert(sizeof(EventState) <= sizeof(storage_), "ManualEvent storage too small");
  static_assert(alignof(EventState) <= 16, "ManualEvent storage misaligned");
  EventState *state = new (storage_) EventState;
  const bool mutexReady = pthread_mutex_init(&state->mutex, nullptr) == 0;
  // Timed waits run on the monotonic clock, so setting the wall clock cannot
  // stretch or cut them.
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  const bool conditionReady = pthread_cond_init(&state->condition, &attributes) == 0;
  pthread_condattr_destroy(&attributes);
  // The placement new leaves the plain members uninitialized, so both flags need a value here.
  state->set = false;
  state->ready = mutexReady && conditionReady;
}

bool ManualEvent::Ready() const {
  return Event(storage_)->ready;
}

ManualEvent::~ManualEvent() {
  EventState *state = Event(storage_);
  pthread_cond_destroy(&state->condition);
  pthread_mutex_destroy(&state->mutex);
  state->~EventState();
}

void ManualEvent::Set() {
  EventState *state = Event(storage_);
  pthread_mutex_lock(&state->mutex);
  state->set = true;
  // Wakes every waiter; set stays true until Reset, so later waits return at once.
  pthread_cond_broadcast(&state->condition);
  pthread_mutex_unlock(&state->mutex);
}

void ManualEvent::Reset() {
  EventState *state = Event(storage_);
  pthread_mutex_lock(&state->mutex);
  // A woken waiter that has not yet retaken the mutex finds set false again and goes on waiting.
  state->set = false;
  pthread_mutex_unlock(&state->mutex);
}

// Returns whether the event was set. No value means forever: 0xFFFFFFFF is about 49.7 days.
bool ManualEvent::Wait(uint32_t milliseconds) {
  EventState *state = Event(storage_);
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // Keeps the nanoseconds below one second, as timedwait requires: 1500 ms from 10.7 s gives 11 s
  // and 1200000000 ns, carried to 12 s and 200000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&state->mutex);
  // Zero milliseconds only polls. The deadline is absolute, so spurious wakeups do not lengthen
  // the wait.
  while (!state->set && milliseconds != 0) {
    if (pthread_cond_timedwait(&state->condition, &state->mutex, &deadline) == ETIMEDOUT) break;
  }
  // Read after a timeout too, so a Set that arrived just at the deadline still counts.
  bool set = state->set;
  pthread_mutex_unlock(&state->mutex);
  return set;
}

}  // namespace platform
