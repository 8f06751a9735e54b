// The trace log: destinations chosen by level masks, the shared trace file with
// its size limit, and the per-port host trace function.
#include "Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "CADSApp.h"
#include "HostServices.h"
#include "Platform.h"
#include "PortContext.h"

uint32_t DriverTraceLevel = 15;
int32_t DriverTraceToLogFile = 0;
int32_t TraceByteLimit = 64;
int32_t TraceFileLimit = 100;

namespace {

constexpr size_t kTextLimit = 1023;

// Both built in the module's own static storage by the first TraceStartup, so
// that no file object depends on the order of static construction, and never
// destroyed: a port thread that still traces while the module stops must find
// them. TraceShutdown closes the file and stops all writing to it instead.
alignas(platform::RecursiveLock) unsigned char TraceLockStorage[sizeof(platform::RecursiveLock)];
alignas(platform::TextAppendFile) unsigned char TraceFileStorage[sizeof(platform::TextAppendFile)];
platform::RecursiveLock *TraceLock = nullptr;
platform::TextAppendFile *TraceFile = nullptr;
int32_t TraceStopped = 0;  // under TraceLock

// Read and written outside the lock: the worst outcome of a race is one extra
// size check.
int32_t TraceFileFull = 0;
uint32_t LastSizeCheck = 0;

template <typename T>
T Relaxed(const T &field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <typename T>
void SetRelaxed(T &field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// The size limit in bytes, in 64 bits: TraceFileLimit values above 2147 would
// overflow a 32-bit product.
int64_t FileLimitBytes() {
  return static_cast<int64_t>(Relaxed(TraceFileLimit)) * 1000000;
}

bool SharesBit(uint32_t level, uint32_t mask) {
  return (level & mask) != 0;
}

// The pair as command 15 last left it: read again while a change is under way
// (the version is odd) or was made meanwhile.
HostTraceFn ReadHostTrace(const PortContext *port, uint8_t *mode) {
  for (;;) {
    const uint32_t before = __atomic_load_n(&port->HostTraceVersion, __ATOMIC_ACQUIRE);
    *mode = __atomic_load_n(&port->HostTraceMode, __ATOMIC_ACQUIRE);
    HostTraceFn callback = __atomic_load_n(&port->HostTraceCallback, __ATOMIC_ACQUIRE);
    if ((before & 1u) == 0 && __atomic_load_n(&port->HostTraceVersion, __ATOMIC_ACQUIRE) == before) {
      return callback;
    }
  }
}

bool HostTakes(const PortContext *port, uint8_t mode, uint32_t level) {
  switch (mode) {
    case 0:
      return SharesBit(level, port->TraceLevel | 7u);
    case 1:
      return SharesBit(level, 4u);
    case 2:
      return SharesBit(level, 1u);
    default:
      return false;
  }
}

// A full file is examined again at most once per second; a missing file
// counts as size 0.
bool FileStillFull() {
  if (!Relaxed(TraceFileFull)) return false;
  const uint32_t last = Relaxed(LastSizeCheck);
  if (last == 0 || HostElapsedSince(last) >= 1000) {
    int64_t size = platform::FileSize(TraceFilePath());
    if (size < 0) size = 0;
    SetRelaxed(TraceFileFull, size >= FileLimitBytes() ? 1 : 0);
    SetRelaxed(LastSizeCheck, HostTimeStamp());
  }
  return Relaxed(TraceFileFull) != 0;
}

void WriteText(const char *text) {
  TraceFile->Write(text, std::strlen(text));
}

void WriteLine(const PortContext *port, const char *text, const uint8_t *data, size_t count) {
  if (TraceLock == nullptr) return;
  platform::LockGuard guard(*TraceLock);
  if (TraceFile == nullptr || TraceStopped != 0) return;
  if (!TraceFile->IsOpen() && !Relaxed(TraceFileFull)) TraceFile->Open(TraceFilePath());
  if (!TraceFile->IsOpen()) return;

  const platform::LocalTime now = platform::GetLocalTime();
  char head[64];
  std::snprintf(head, sizeof head, "%04u.%02u.%02u\t%02u:%02u:%02u.%03d\t", now.Year, now.Month, now.Day,
                now.Hour, now.Minute, now.Second, static_cast<int>(now.Millisecond));
  WriteText(head);
  WriteText(port != nullptr ? port->PortName : "ORVANTE");
  WriteText("\t");
  WriteText(text);
  WriteText("\n");
  if (data != nullptr && count != 0) {
    WriteText("\t\t\t\t\t");
    for (size_t i = 0; i < count; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x ", data[i]);
      TraceFile->Write(hex, 3);
    }
    WriteText("\n");
  }
  if (TraceFile->Position() >= FileLimitBytes()) {
    SetRelaxed(TraceFileFull, 1);
    TraceFile->Close();
  }
}

}  // namespace

const char *TraceFilePath() {
  thread_local char path[sizeof DataDirectory + 32];
  std::snprintf(path, sizeof path, "%sORVANTE\\ORVANTE.log", DataDirectory);
  return path;
}

void Trace(PortContext *port, uint32_t level, const void *data, uint16_t length, const char *format, ...) {
  bool toFile = false;
  bool toHost = false;
  HostTraceFn host = nullptr;
  if (port == nullptr) {
    toFile = Relaxed(DriverTraceToLogFile) != 0 && SharesBit(level, Relaxed(DriverTraceLevel));
  } else {
    toFile = port->TraceToLogFile != 0 && SharesBit(level, port->TraceLevel);
    uint8_t mode = 0;
    host = ReadHostTrace(port, &mode);
    toHost = host != nullptr && HostTakes(port, mode, level);
  }
  if (toFile && FileStillFull()) toFile = false;
  if (!toFile && !toHost) return;

  char text[kTextLimit + 1];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (written < 0) text[0] = '\0';

  // A negative limit attaches nothing; without data nothing is attached.
  const int32_t limit = Relaxed(TraceByteLimit);
  size_t count = data == nullptr || limit <= 0 ? 0 : length;
  if (limit > 0 && count > static_cast<size_t>(limit)) count = static_cast<size_t>(limit);

  if (toFile) WriteLine(port, text, static_cast<const uint8_t *>(data), count);
  if (toHost) host(text, data, static_cast<int32_t>(count));
}

void SetHostTrace(PortContext *port, uint8_t mode, HostTraceFn callback) {
  // Writers take PortLock, so two commands 15 never interleave their halves.
  platform::LockGuard guard(Lock(port));
  __atomic_add_fetch(&port->HostTraceVersion, 1u, __ATOMIC_ACQ_REL);
  __atomic_store_n(&port->HostTraceMode, mode, __ATOMIC_RELEASE);
  __atomic_store_n(&port->HostTraceCallback, callback, __ATOMIC_RELEASE);
  __atomic_add_fetch(&port->HostTraceVersion, 1u, __ATOMIC_ACQ_REL);
}

void CloseTraceFile() {
  if (TraceLock == nullptr) return;
  platform::LockGuard guard(*TraceLock);
  if (TraceFile != nullptr && TraceFile->IsOpen()) TraceFile->Close();
}

void TraceStartup() {
  if (TraceLock == nullptr) TraceLock = new (TraceLockStorage) platform::RecursiveLock();
  {
    platform::LockGuard guard(*TraceLock);
    if (TraceFile == nullptr) TraceFile = new (TraceFileStorage) platform::TextAppendFile();
    TraceStopped = 0;
  }
  SetRelaxed(TraceFileFull, 0);
  SetRelaxed(LastSizeCheck, 0u);
}

void TraceShutdown() {
  if (TraceLock == nullptr) return;
  platform::LockGuard guard(*TraceLock);
  if (TraceFile != nullptr && TraceFile->IsOpen()) TraceFile->Close();
  TraceStopped = 1;
}
