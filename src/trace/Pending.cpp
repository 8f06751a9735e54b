// Placeholder definitions until the trace log lands; removed piece by piece.
#include "ErrorBox.h"
#include "Trace.h"

uint32_t DriverTraceLevel = 15;
int32_t DriverTraceToLogFile = 0;
int32_t TraceByteLimit = 64;
int32_t TraceFileLimit = 100;
void Trace(PortContext *, uint32_t, const void *, uint16_t, const char *, ...) {}
void ReadTraceSettings(PortContext *) {}
uint32_t ParseTraceLevel(const char *) {
  return 15;
}
void CloseTraceFile() {}
void TraceStartup() {}
void TraceShutdown() {}
const char *TraceFilePath() {
  return "";
}
void ErrorBox(const char *, ...) {}
