// Threads, the recursive lock and the manual-reset event on POSIX threads.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <new>

#include "Platform.h"

namespace platform {
namespace {

// pthread_create hands a thread a single pointer, so the function and its argument travel together
// in one heap block.
struct ThreadStart {
  ThreadFunction function;
  void *argument;
};

// Copies the pair and frees the block before the function runs, so nothing stays allocated however
// long the thread lives.
void *RunThread(void *raw) {
  ThreadStart start = *static_cast<ThreadStart *>(raw);
  delete static_cast<ThreadStart *>(raw);
  start.function(start.argument);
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

}  // namespace

// False means no thread was started and function will not run. The block belongs to the new thread
// once pthread_create succeeds; on failure it is still owned here and deleted.
bool StartThread(ThreadFunction function, void *argument) {
  if (function == nullptr) return false;
  ThreadStart *start = new (std::nothrow) ThreadStart{function, argument};
  if (start == nullptr) return false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RunThread, start) != 0) {
    delete start;
    return false;
  }
  // Nobody can join a detached thread; its resources go back by themselves when it ends. A caller
  // that must know when it finished needs its own signal, such as a ManualEvent.
  pthread_detach(thread);
  return true;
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
