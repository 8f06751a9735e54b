// The platform seam: everything the driver takes from the operating system.
// One interface, with a Win32 implementation (platform/win32) and a POSIX one
// (platform/posix). No other driver file includes an OS header or tests _WIN32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// ---- Sockets (TCP client, IPv4) -------------------------------------------
// A socket value as the driver stores it in its records: -1 means none.
using SocketHandle = intptr_t;
constexpr SocketHandle kNoSocket = -1;

struct Ipv4Endpoint {
  uint8_t Address[4];  // a.b.c.d, Address[0] = a
  uint16_t Port;       // host byte order
};

// Socket error numbers are reported in the Windows sockets numbering on every
// platform (10053 connection aborted, 10060 timed out, 10061 refused, ...), so
// trace texts read the same everywhere.
constexpr int kErrConnAborted = 10053;
constexpr int kErrTimedOut = 10060;
constexpr int kErrConnRefused = 10061;

bool SocketsStartup();  // WSAStartup(2.0) on Windows; nothing on POSIX
void SocketsCleanup();
SocketHandle SocketCreateTcp();  // kNoSocket on failure
bool SocketBind(SocketHandle s, const uint8_t address[4], uint16_t port);
bool SocketConnect(SocketHandle s, const Ipv4Endpoint &to);  // blocking
// A connect that also ends, within about 50 ms, once *stop becomes non-zero
// (error 10004, interrupted); otherwise it waits as long as SocketConnect.
bool SocketConnectUnless(SocketHandle s, const Ipv4Endpoint &to, const int32_t *stop);
// A connect in steps, so that the caller decides how long it waits and what it
// does meanwhile: SocketConnectStart begins it, SocketConnectWait waits up to
// `milliseconds` for it to end. Failed leaves the error in SocketLastError; a
// socket left Pending is not for further use (it is to be closed). A socket
// that has connected blocks again in its sends and receives.
enum class ConnectState { Connected, Pending, Failed };
ConnectState SocketConnectStart(SocketHandle s, const Ipv4Endpoint &to);
ConnectState SocketConnectWait(SocketHandle s, uint32_t milliseconds);
// Send/receive: bytes moved, 0 when the peer closed (receive), -1 on error.
int SocketSend(SocketHandle s, const void *data, int length);
int SocketRecv(SocketHandle s, void *buffer, int length);
void SocketShutdownBoth(SocketHandle s);
void SocketClose(SocketHandle s);
bool SocketLocalEndpoint(SocketHandle s, Ipv4Endpoint *local);
int SocketLastError();  // error of the calling thread's last socket call
// Strict dotted IPv4 text a.b.c.d (each 0..255) into four bytes.
bool ParseDottedIpv4(const char *text, uint8_t address[4]);
// Host name (or dotted address) to the first IPv4 address of the answer.
bool ResolveHostIpv4(const char *name, uint8_t address[4]);

// ---- Threads and synchronisation --------------------------------------------
using ThreadFunction = void (*)(void *argument);
// Starts a thread; false when it could not be started. UntilRunning: returns
// once the new thread runs the function, so that no unload that follows can
// find it still waiting to start (on Windows a thread cannot start while the
// loader lock is held, as it is during an unload).
enum class ThreadStart { Now, UntilRunning };
bool StartThread(ThreadFunction function, void *argument, ThreadStart start = ThreadStart::Now);
// Waits until no thread that StartThread started (the calling thread aside)
// can run code of the library any more: on POSIX each is joined; on Windows
// each has ended, or has left its function and runs outside the module (its
// exit may have to wait for the loader lock that the waiter holds). False when
// some thread was still running after timeoutMs. A thread that has not begun
// to run is waited for too, so the driver starts threads only from the host's
// calls, each until it runs.
bool WaitForStartedThreads(uint32_t timeoutMs);
void SleepMs(uint32_t milliseconds);

// A mutual-exclusion lock that the thread holding it may take again.
class RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock &) = delete;
  RecursiveLock &operator=(const RecursiveLock &) = delete;
  void Lock();
  void Unlock();

 private:
  alignas(16) unsigned char storage_[64];
};

// A manual-reset event: stays set until Reset.
class ManualEvent {
 public:
  ManualEvent();
  ~ManualEvent();
  ManualEvent(const ManualEvent &) = delete;
  ManualEvent &operator=(const ManualEvent &) = delete;
  void Set();
  void Reset();
  // True when the event is (or becomes) set within the time; 0 tests without waiting.
  bool Wait(uint32_t milliseconds);
  // False when the system could not create the event (it must not be used).
  bool Ready() const;

 private:
  alignas(16) unsigned char storage_[128];
};

// Scoped holder for RecursiveLock.
class LockGuard {
 public:
  explicit LockGuard(RecursiveLock &lock) : lock_(lock) { lock_.Lock(); }
  ~LockGuard() { lock_.Unlock(); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;

 private:
  RecursiveLock &lock_;
};

// ---- Files and time -------------------------------------------------------
// Paths are written with backslashes, as the host writes them; POSIX maps them to slashes.
bool CreateFolder(const char *path);  // false also when it exists
int64_t FileSize(const char *path);   // -1 when the file does not exist

// A buffered text-mode append file: every "\n" written reaches the file as "\r\n"
// on every platform. Position() is the file's size as written so far, buffered
// bytes included, so size tests need not ask the file system.
class TextAppendFile {
 public:
  TextAppendFile();
  ~TextAppendFile();
  TextAppendFile(const TextAppendFile &) = delete;
  TextAppendFile &operator=(const TextAppendFile &) = delete;
  bool Open(const char *path);
  bool IsOpen() const;
  void Write(const char *text, size_t length);
  int64_t Position() const;
  void Flush();
  void Close();

 private:
  intptr_t handle_;
  int64_t position_;
  size_t used_;
  char buffer_[8192];
};

struct LocalTime {
  unsigned Year, Month, Day, Hour, Minute, Second, Millisecond;
};
LocalTime GetLocalTime();
// Monotonic milliseconds, for the host stand-in's clock and for tests.
uint64_t MonotonicMs();

// ---- Message box ------------------------------------------------------------
// Shows a modal box with one OK button (Windows: MessageBoxA, no owner, default
// caption). The sink replaces it, for tests and for hosts without a screen; on
// POSIX the default sink writes the text to standard error.
using MessageBoxSink = void (*)(const char *text);
void ShowMessageBox(const char *text);
void SetMessageBoxSink(MessageBoxSink sink);  // nullptr restores the default

// ---- Module start and stop --------------------------------------------------
// The shared library's load and unload call these hooks (DllMain on Windows,
// constructor/destructor functions on POSIX). The driver registers its start and
// stop (CADSApp::InitInstance / ExitInstance) through a static registrar.
using ModuleHook = void (*)();
void SetModuleHooks(ModuleHook start, ModuleHook stop);
// True while the stop hook runs because the process ends and the system has
// already ended the module's other threads (Windows); they can no longer be
// waited for. False on POSIX, whose exit runs the hook with threads alive.
bool ModuleStopsWithProcess();

}  // namespace platform
