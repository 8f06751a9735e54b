// Threads, the recursive lock and the manual-reset event on Win32.
#include <process.h>
#include <windows.h>

#include <new>

#include "Platform.h"

// The image of this module (the DLL, or the program the code is linked into).
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace platform {
namespace {

// A thread that StartThread started, kept until it is known to run no more
// code of this module. `left` is the thread's last write: it is set once the
// thread function has returned.
struct ThreadEntry {
  HANDLE handle;
  DWORD id;
  volatile LONG left;
  ThreadEntry *next;
};

SRWLOCK g_threadsLock = SRWLOCK_INIT;
ThreadEntry *g_threads = nullptr;  // under g_threadsLock

struct StartRecord {
  ThreadFunction function;
  void *argument;
  HANDLE running;  // set once the thread runs; null: nobody waits for it
  ThreadEntry *entry;
};

// _beginthreadex rather than CreateThread: the thread uses the C runtime.
unsigned __stdcall RunThread(void *raw) {
  StartRecord *record = static_cast<StartRecord *>(raw);
  const ThreadFunction function = record->function;
  void *const argument = record->argument;
  ThreadEntry *const entry = record->entry;
  if (record->running != nullptr) {
    SetEvent(record->running);  // the starter frees the record
  } else {
    delete record;
  }
  function(argument);
  InterlockedExchange(&entry->left, 1);
  return 0;
}

// Whether a thread that has left its function is out of this module's code:
// it then only runs the C runtime's and the system's thread exit, and never
// returns here. Its instruction pointer is read while it is suspended.
bool OutsideThisModule(HANDLE thread) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(&__ImageBase);
  const IMAGE_NT_HEADERS *headers = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + __ImageBase.e_lfanew);
  const uintptr_t size = headers->OptionalHeader.SizeOfImage;
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
  CONTEXT context;
  ZeroMemory(&context, sizeof context);
  context.ContextFlags = CONTEXT_CONTROL;
  const BOOL read = GetThreadContext(thread, &context);
  ResumeThread(thread);
  if (!read) return false;
#if defined(_M_X64) || defined(__x86_64__)
  const uintptr_t ip = static_cast<uintptr_t>(context.Rip);
#else
  const uintptr_t ip = static_cast<uintptr_t>(context.Eip);
#endif
  return ip - base >= size;
}

// True once the thread can no longer run code of this module: it has ended,
// or it has left its function and runs outside the module. Polled, not
// waited for: the waiter may hold the loader lock, and a thread's handle is
// only signalled after its exit has taken that lock.
bool NoLongerRunsHere(ThreadEntry *entry) {
  if (WaitForSingleObject(entry->handle, 0) == WAIT_OBJECT_0) return true;
  if (InterlockedCompareExchange(&entry->left, 0, 0) == 0) return false;
  return OutsideThisModule(entry->handle);
}

// Forgets the threads that have ended (under g_threadsLock).
void ForgetEndedThreads() {
  for (ThreadEntry **link = &g_threads; *link != nullptr;) {
    ThreadEntry *entry = *link;
    if (WaitForSingleObject(entry->handle, 0) != WAIT_OBJECT_0) {
      link = &entry->next;
      continue;
    }
    *link = entry->next;
    CloseHandle(entry->handle);
    delete entry;
  }
}

CRITICAL_SECTION *Section(unsigned char *storage) {
  return reinterpret_cast<CRITICAL_SECTION *>(storage);
}
HANDLE *EventHandle(unsigned char *storage) {
  return reinterpret_cast<HANDLE *>(storage);
}

}  // namespace

// The thread is created suspended and entered in the list before it runs, so
// that a wait for the started threads never misses one.
bool StartThread(ThreadFunction function, void *argument, ThreadStart start) {
  if (function == nullptr) return false;
  ThreadEntry *entry = new (std::nothrow) ThreadEntry{nullptr, 0, 0, nullptr};
  StartRecord *record = new (std::nothrow) StartRecord{function, argument, nullptr, entry};
  if (entry == nullptr || record == nullptr) {
    delete entry;
    delete record;
    return false;
  }
  if (start == ThreadStart::UntilRunning) {
    record->running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (record->running == nullptr) {
      delete entry;
      delete record;
      return false;
    }
  }
  const HANDLE running = record->running;
  unsigned id = 0;
  const uintptr_t thread = _beginthreadex(nullptr, 0, RunThread, record, CREATE_SUSPENDED, &id);
  if (thread == 0) {
    if (running != nullptr) CloseHandle(running);
    delete entry;
    delete record;
    return false;
  }
  entry->handle = reinterpret_cast<HANDLE>(thread);
  entry->id = id;
  AcquireSRWLockExclusive(&g_threadsLock);
  ForgetEndedThreads();
  entry->next = g_threads;
  g_threads = entry;
  ReleaseSRWLockExclusive(&g_threadsLock);
  ResumeThread(entry->handle);
  if (running != nullptr) {
    WaitForSingleObject(running, INFINITE);
    CloseHandle(running);
    delete record;
  }
  return true;
}

bool WaitForStartedThreads(uint32_t timeoutMs) {
  const DWORD self = GetCurrentThreadId();
  const DWORD begin = GetTickCount();
  for (;;) {
    bool pending = false;
    AcquireSRWLockExclusive(&g_threadsLock);
    for (ThreadEntry **link = &g_threads; *link != nullptr;) {
      ThreadEntry *entry = *link;
      if (entry->id == self || !NoLongerRunsHere(entry)) {
        pending = pending || entry->id != self;
        link = &entry->next;
        continue;
      }
      // The thread no longer touches its entry.
      *link = entry->next;
      CloseHandle(entry->handle);
      delete entry;
    }
    ReleaseSRWLockExclusive(&g_threadsLock);
    if (!pending) return true;
    if (GetTickCount() - begin >= timeoutMs) return false;
    Sleep(1);
  }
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
