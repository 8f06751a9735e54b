// The trace log: levels, destinations (the trace file and the host trace
// function), the trace file with its size limit, and the trace settings.
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct PortContext;

enum TraceLevelBits : uint32_t {
  kTraceFail = 1,
  kTraceRead = 2,
  kTraceWrite = 4,
  kTraceStartStop = 8,
  kTraceDeviceInfo = 16,
  kTraceConnection = 32,
  kTraceFrames = 128,
  kTraceDcb = 256,
};

#if defined(__GNUC__)
#define ORV_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define ORV_PRINTF(fmtIndex, firstArg)
#endif

// Writes one line at `level` for `port` (or none) to the destinations its
// settings select; `data`/`length` attach bytes as a hex dump (at most
// TraceByteLimit). The text is cut to 1023 characters.
void Trace(PortContext *port, uint32_t level, const void *data, uint16_t length, const char *format, ...)
    ORV_PRINTF(5, 6);

// Reads the trace settings for a port, or the driver-wide ones when port is null,
// then closes the trace file.
void ReadTraceSettings(PortContext *port);
// Parses a TraceLevel text into its mask ("" -> 15, "-1" -> 0x7FFFFFFF, "a+b" -> a + b).
uint32_t ParseTraceLevel(const char *text);

// Command 15: the port's host trace mode and function, changed as one pair
// (a trace line never sees the new mode with the old function).
void SetHostTrace(PortContext *port, uint8_t mode, HostTraceFn callback);

void CloseTraceFile();
// Creates TraceLock and marks the file as not open (module start) / deletes it (module stop).
void TraceStartup();
void TraceShutdown();

// Driver-wide trace state (read by tests).
extern uint32_t DriverTraceLevel;
extern int32_t DriverTraceToLogFile;
extern int32_t TraceByteLimit;
extern int32_t TraceFileLimit;
// Full path of the trace file: DataDirectory + "ORVANTE\ORVANTE.log".
const char *TraceFilePath();
