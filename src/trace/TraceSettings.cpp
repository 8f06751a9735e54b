// The trace settings: the driver-wide limits, and the level mask and log-file
// switch of a port or of the driver as a whole.
#include <cstdint>
#include <cstring>

#include "HostAbi.h"
#include "Parameters.h"
#include "PortContext.h"
#include "Trace.h"

namespace {

constexpr size_t kLevelTextLimit = 255;

// The number at the start of [p, end) as atoi reads it (blanks, sign, digits),
// held to the int32 range; 0 when there is none.
int32_t LeadingNumber(const char *p, const char *end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  int64_t value = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    if (value > INT32_MAX) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

uint32_t ParseTraceLevel(const char *text) {
  if (text == nullptr) return 15;
  const char *end = text + strnlen(text, kLevelTextLimit);
  if (end == text) return 15;
  if (LeadingNumber(text, end) == -1) return 0x7FFFFFFF;
  uint32_t mask = 0;
  const char *piece = text;
  while (true) {
    const char *plus = static_cast<const char *>(std::memchr(piece, '+', static_cast<size_t>(end - piece)));
    const char *pieceEnd = plus != nullptr ? plus : end;
    mask += static_cast<uint32_t>(LeadingNumber(piece, pieceEnd));
    if (plus == nullptr) break;
    piece = plus + 1;
  }
  return mask;
}

void ReadTraceSettings(PortContext *port) {
  // Driver-wide, rewritten at every port open while other ports' threads trace.
  __atomic_store_n(&TraceFileLimit, GetConfigInt(kDriverSection, "TraceFileLimit", 100), __ATOMIC_RELAXED);
  const int32_t byteDefault = GetConfigInt(kDriverSection, "TraceLimit", 64);
  __atomic_store_n(&TraceByteLimit, GetConfigInt(kDriverSection, "TraceByteLimit", byteDefault),
                   __ATOMIC_RELAXED);

  char levelText[kLevelTextLimit + 1];
  const char *configured = GetParamString(port, "TraceLevel", "");
  const size_t length = configured != nullptr ? strnlen(configured, kLevelTextLimit) : 0;
  if (length != 0) std::memcpy(levelText, configured, length);
  levelText[length] = '\0';
  const uint32_t mask = ParseTraceLevel(levelText);
  const int32_t toFile = GetParamInt(port, "TraceToLogFile", 0) != 0 ? 1 : 0;
  if (port != nullptr) {
    port->TraceLevel = mask;
    port->TraceToLogFile = toFile;
  } else {
    DriverTraceLevel = mask;
    DriverTraceToLogFile = toFile;
  }
  CloseTraceFile();
}
