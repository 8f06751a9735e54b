// Threads, the recursive lock and the manual-reset event on Win32.
#include <process.h>
#include <windows.h>

#include <new>

#include "Platform.h"

namespace platform {
namespace {

struct StartRecord {
  ThreadFunction function;
  void *argument;
  HANDLE running;  // set once the thread runs; null: nobody waits for it
};

// Threads that have begun to run their function and not yet left it.
volatile LONG g_running = 0;
thread_local bool t_started = false;

// _beginthreadex rather than CreateThread: the thread uses the C runtime.
unsigned __stdcall RunThread(void *raw) {
  StartRecord *record = static_cast<StartRecord *>(raw);
  const ThreadFunction function = record->function;
  void *const argument = record->argument;
  InterlockedIncrement(&g_running);
  t_started = true;
  if (record->running != nullptr) {
    SetEvent(record->running);  // the starter frees the record
  } else {
    delete record;
  }
  function(argument);
  InterlockedDecrement(&g_running);
  return 0;
}

CRITICAL_SECTION *Section(unsigned char *storage) {
  return reinterpret_cast<CRITICAL_SECTION *>(storage);
}
HANDLE *EventHandle(unsigned char *storage) {
  return reinterpret_cast<HANDLE *>(storage);
}

}  // namespace

bool StartThread(ThreadFunction function, void *argument, ThreadStart start) {
  if (function == nullptr) return false;
  StartRecord *record = new (std::nothrow) StartRecord{function, argument, nullptr};
  if (record == nullptr) return false;
  if (start == ThreadStart::UntilRunning) {
    record->running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (record->running == nullptr) {
      delete record;
      return false;
    }
  }
  const HANDLE running = record->running;
  uintptr_t thread = _beginthreadex(nullptr, 0, RunThread, record, 0, nullptr);
  if (thread == 0) {
    if (running != nullptr) CloseHandle(running);
    delete record;
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));  // nobody joins it
  if (running != nullptr) {
    WaitForSingleObject(running, INFINITE);
    CloseHandle(running);
    delete record;
  }
  return true;
}

// Polls the count: the waiter may hold the loader lock, and a thread's handle
// is only signalled after the thread's exit has taken that lock.
bool WaitForStartedThreads(uint32_t timeoutMs) {
  const LONG self = t_started ? 1 : 0;
  const DWORD begin = GetTickCount();
  while (InterlockedCompareExchange(&g_running, 0, 0) > self) {
    if (GetTickCount() - begin >= timeoutMs) return false;
    Sleep(1);
  }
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

bool ManualEvent::Wait(uint32_t milliseconds) {
  return WaitForSingleObject(*EventHandle(storage_), milliseconds) == WAIT_OBJECT_0;
}

}  // namespace platform
