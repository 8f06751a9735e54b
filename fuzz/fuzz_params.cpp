// The driver's own parameter reads on fuzzed parameter files: every key the
// driver reads, through the two-level lookups a port makes (its own section
// ORVANTE.<port> wins over ORVANTE, which wins over the default), and the
// trace settings. Checked: a key in the port's section gives the port's value,
// a key only in ORVANTE gives that value, a key in neither the default; texts
// come back terminated and cut to the port's buffer.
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

// Whether the section holds the key, as the host library answers: two
// different defaults come back unchanged only when the key is missing.
bool Holds(const char *section, const char *key) {
  const std::string a = GetConfigString(section, key, "\x01missing-a");
  const std::string b = GetConfigString(section, key, "\x01missing-b");
  return a == b;
}

struct Port {
  std::vector<unsigned char> memory = std::vector<unsigned char>(kPortContextAllocSize, 0);
  PortContext *port = PortContextFromHostMemory(memory.data());
  Port() {
    port->PortLock.construct();
    std::memcpy(port->PortName, "P1", 3);
  }
};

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

  for (const char *key : kKeys) {
    const bool own = Holds(kPortSection, key);
    const bool driver = Holds(kDriverSection, key);
    // A value that is no number gives the caller's default, so the value of
    // the section that wins is read with the default the lookup passes on.
    const int32_t value = GetParamInt(port, key, -12345);
    const int32_t driverValue = driver ? GetConfigInt(kDriverSection, key, -12345) : -12345;
    const int32_t expectedValue = own ? GetConfigInt(kPortSection, key, driverValue) : driverValue;
    Check(value == expectedValue, "the port's section, then ORVANTE, then the default: not in that order");
    const char *text = GetParamString(port, key, "dflt");
    Check(text == port->ParamBuffer, "a port's text is not in its buffer");
    Check(fuzzsupport::Terminated(text, sizeof port->ParamBuffer), "a port's text is not terminated");
    const std::string expected = own      ? GetConfigString(kPortSection, key, "")
                                 : driver ? GetConfigString(kDriverSection, key, "")
                                          : "dflt";
    Check(std::strncmp(text, expected.c_str(), sizeof port->ParamBuffer - 1) == 0,
          "a port's text is not the value of the section that wins");
    // The driver-wide lookup (no port) reads ORVANTE alone.
    Check(GetParamInt(nullptr, key, -12345) == driverValue, "the driver-wide lookup reads another section");
  }
  // The trace settings read through the same lookups.
  ReadTraceSettings(port);
  Check(port->TraceToLogFile == (GetParamInt(port, "TraceToLogFile", 0) != 0 ? 1 : 0),
        "the port's TraceToLogFile is not its lookup");
  return 0;
}
