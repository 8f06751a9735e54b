// The driver's own parameter reads on fuzzed parameter files: every key the
// driver reads, through the two-level lookups a port makes (its own section
// ORVANTE.<port> wins over ORVANTE, which wins over the default), and the
// trace settings. Each input checks one of these reads, chosen by its length:
// every key takes the same path through the driver, and one read's lookups
// cost as much as the parse of the text, so over a run every read is checked
// equally often and each input's time goes mostly to a new text. Checked: a
// key in the port's section gives the port's value, a key only in ORVANTE
// gives that value, a key in neither the default; texts come back terminated
// and cut to the port's buffer; the trace settings are what their lookups give.
//
// Input: the text of the parameter file, handed to the host library in memory.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "HostAbi.h"
#include "NVRegionControl.h"
#include "Parameters.h"
#include "PortContext.h"
#include "Trace.h"

using fuzzsupport::Check;

// The harness itself carries no coverage instrumentation: its compares of
// expected and actual answers are no paths of the driver or the host library
// (which keep theirs), and their hooks were a tenth of the time per input.
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)

namespace {

const char *const kKeys[] = {"TimeOut",
                             "Delay",
                             "Retrys",
                             "MaxReadsPerRequest",
                             "MaxWritesPerRequest",
                             "UseAMSAddressAsDefaultIP",
                             "AllowIPAddressInCommentField",
                             "LocalAmsAddress",
                             "LocalNetworkAddress",
                             "ReconnectDelay",
                             "TraceLevel",
                             "TraceToLogFile",
                             "AMS5.6.7.8.1.1"};
const char kPortSection[] = "ORVANTE.P1";

// What a section holds for a key, as the host library answers: the default
// comes back only when the key is missing (or has no value), since this one
// holds a line end, which no value can.
struct Held {
  bool holds;
  std::string text;
};
Held Lookup(const char *section, const char *key) {
  static const char kMissing[] = "\nmissing";
  const char *text = GetConfigString(section, key, kMissing);
  const bool holds = std::strcmp(text, kMissing) != 0;
  return {holds, holds ? text : ""};
}

// The default as the profile functions hand it back: without trailing spaces
// (one stays of a default of only spaces) and without a pair of surrounding
// ' or " quotes. The port's lookup passes the ORVANTE value, as far as the
// port's buffer holds it, as its default, so a value that only ORVANTE holds
// comes back through these rules once more.
std::string AsDefault(std::string text) {
  while (text.size() > 1 && text.back() == ' ') text.pop_back();
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    text = text.substr(1, text.size() - 2);
  return text;
}

struct Port {
  std::vector<unsigned char> memory = std::vector<unsigned char>(kPortContextAllocSize, 0);
  PortContext *port = PortContextFromHostMemory(memory.data());
  Port() {
    port->PortLock.construct();
    std::memcpy(port->PortName, "P1", 3);
  }
};

void CheckKey(PortContext *port, const char *key) {
  const Held own = Lookup(kPortSection, key);
  const Held driver = Lookup(kDriverSection, key);
  // A value that is no number gives the caller's default, so the value of
  // the section that wins is read with the default the lookup passes on.
  const int32_t value = GetParamInt(port, key, -12345);
  const int32_t driverValue = driver.holds ? GetConfigInt(kDriverSection, key, -12345) : -12345;
  const int32_t expectedValue = own.holds ? GetConfigInt(kPortSection, key, driverValue) : driverValue;
  Check(value == expectedValue, "the port's section, then ORVANTE, then the default: not in that order");
  const char *text = GetParamString(port, key, "dflt");
  Check(text == port->ParamBuffer, "a port's text is not in its buffer");
  Check(fuzzsupport::Terminated(text, sizeof port->ParamBuffer), "a port's text is not terminated");
  const std::string expected =
      own.holds
          ? own.text
          : AsDefault(
                (driver.holds ? driver.text : std::string("dflt")).substr(0, sizeof port->ParamBuffer - 1));
  Check(std::strncmp(text, expected.c_str(), sizeof port->ParamBuffer - 1) == 0,
        "a port's text is not the value of the section that wins");
  // The driver-wide lookup (no port) reads ORVANTE alone.
  Check(GetParamInt(nullptr, key, -12345) == driverValue, "the driver-wide lookup reads another section");
}

// The trace settings as ReadTraceSettings takes them from the lookups: the
// driver-wide limits from ORVANTE (TraceByteLimit falls back on TraceLimit),
// the port's level text and file switch through the port's lookups.
void CheckTraceSettings(PortContext *port) {
  ReadTraceSettings(port);
  Check(TraceFileLimit == GetConfigInt(kDriverSection, "TraceFileLimit", 100),
        "TraceFileLimit is not its lookup");
  const int32_t byteLimit =
      GetConfigInt(kDriverSection, "TraceByteLimit", GetConfigInt(kDriverSection, "TraceLimit", 64));
  Check(TraceByteLimit == byteLimit, "TraceByteLimit is not its lookup, nor TraceLimit's");
  Check(port->TraceLevel == ParseTraceLevel(GetParamString(port, "TraceLevel", "")),
        "the port's TraceLevel is not its lookup");
  Check(port->TraceToLogFile == (GetParamInt(port, "TraceToLogFile", 0) != 0 ? 1 : 0),
        "the port's TraceToLogFile is not its lookup");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::StartDriverOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  // The host library reads the text as it reads a parameter file, without
  // writing and checking a file for every input.
  NVR_SetParameterText(reinterpret_cast<const char *>(input), static_cast<uint32_t>(size));
  static Port *p = new Port();
  PortContext *port = p->port;

  // One of the keys, or (the last choice) the trace settings.
  constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
  const size_t choice = size % (kKeyCount + 1);
  if (choice < kKeyCount) {
    CheckKey(port, kKeys[choice]);
  } else {
    CheckTraceSettings(port);
  }
  return 0;
}

#pragma clang attribute pop
