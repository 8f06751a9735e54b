// The two-level parameter lookups over the host's configuration services.
#include "Parameters.h"

#include <cstdio>
#include <cstring>

#include "HostAbi.h"
#include "PortContext.h"

const char *const kDriverSection = "ORVANTE";

namespace {

bool HasPortSection(const PortContext *port) {
  return port != nullptr && port->PortName[0] != '\0';
}

// "ORVANTE.<PortName>"; PortName holds at most 255 characters.
void PortSection(const PortContext *port, char (&section)[300]) {
  std::snprintf(section, sizeof section, "%s.%s", kDriverSection, port->PortName);
}

// Copies a host text into the port's buffer, at most 1023 characters. The host
// may hand back the default itself, which already is the buffer.
void KeepInBuffer(PortContext *port, const char *text) {
  if (text == port->ParamBuffer) return;
  CopyBounded(port->ParamBuffer, text != nullptr ? text : "", kParamBufferSize - 1);
}

}  // namespace

const char *GetParamString(PortContext *port, const char *key, const char *deflt) {
  if (!HasPortSection(port)) return GetConfigString(kDriverSection, key, deflt);
  std::memset(port->ParamBuffer, 0, sizeof port->ParamBuffer);
  KeepInBuffer(port, GetConfigString(kDriverSection, key, deflt));
  char section[300];
  PortSection(port, section);
  KeepInBuffer(port, GetConfigString(section, key, port->ParamBuffer));
  return port->ParamBuffer;
}

int32_t GetParamInt(PortContext *port, const char *key, int32_t deflt) {
  const int32_t driverValue = GetConfigInt(kDriverSection, key, deflt);
  if (!HasPortSection(port)) return driverValue;
  char section[300];
  PortSection(port, section);
  return GetConfigInt(section, key, driverValue);
}
