// Threads, the recursive lock and the manual-reset event on Win32.
#include <process.h>
#include <windows.h>

#include <new>

#include "Platform.h"

namespace platform {
namespace {

// Wraps Win32 threads, critical sections and events. A heap record carries function and argument
// into the new thread; the lock and the event handle live inside their object's storage_ bytes,
// from constructor to destructor, and the methods reach them by cast.
struct ThreadStart {
  ThreadFunction function;
  void *argument;
};

// _beginthreadex rather than CreateThread: the thread uses the C runtime.
unsigned __stdcall RunThread(void *raw) {
  // Copied to the stack so the heap record is freed before the function runs, however long that
  // takes.
  ThreadStart start = *static_cast<ThreadStart *>(raw);
  delete static_cast<ThreadStart *>(raw);
  start.function(start.argument);
  return 0;
}

CRITICAL_SECTION *Section(unsigned char *storage) {
  return reinterpret_cast<CRITICAL_SECTION *>(storage);
}
HANDLE *EventHandle(unsigned char *storage) {
  return reinterpret_cast<HANDLE *>(storage);
}

}  // namespace

bool StartThread(ThreadFunction function, void *argument) {
  if (function == nullptr) return false;
  ThreadStart *start = new (std::nothrow) ThreadStart{function, argument};
  if (start == nullptr) return false;
  uintptr_t thread = _beginthreadex(nullptr, 0, RunThread, start, 0, nullptr);
  if (thread == 0) {
    // RunThread never ran, so the record still belongs to this call; after a successful start the
    // new thread deletes it.
    delete start;
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));  // detached: nobody joins it
  return true;
}

void SleepMs(uint32_t milliseconds) {
  Sleep(milliseconds);
}

RecursiveLock::RecursiveLock() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof(storage_), "RecursiveLock storage too small");
  InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

RecursiveLock::~RecursiveLock() {
  DeleteCriticalSection(Section(storage_));
}
void RecursiveLock::Lock() {
  EnterCriticalSection(Section(storage_));
}
void RecursiveLock::Unlock() {
  LeaveCriticalSection(Section(storage_));
}

// Manual reset, initially unsignalled: a Set lets every waiter through until Reset. A failed
// creation stores null, which Ready reports.
ManualEvent::ManualEvent() {
  static_assert(sizeof(HANDLE) <= sizeof(storage_), "ManualEvent storage too small");
  *new (storage_) HANDLE = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

ManualEvent::~ManualEvent() {
  if (*EventHandle(storage_) != nullptr) CloseHandle(*EventHandle(storage_));
}

bool ManualEvent::Ready() const {
  return *reinterpret_cast<const HANDLE *>(storage_) != nullptr;
}

void ManualEvent::Set() {
  SetEvent(*EventHandle(storage_));
}
void ManualEvent::Reset() {
  ResetEvent(*EventHandle(storage_));
}

// False on a timeout and on a failed wait alike; 0 polls without blocking, 0xFFFFFFFF (INFINITE)
// waits without limit.
bool ManualEvent::Wait(uint32_t milliseconds) {
  return WaitForSingleObject(*EventHandle(storage_), milliseconds) == WAIT_OBJECT_0;
}

}  // namespace platform
