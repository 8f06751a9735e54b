// Two-level parameter lookups: the port's own section "ORVANTE.<PortName>" wins
// over the driver section "ORVANTE", which wins over the caller's default.
#pragma once

#include <cstdint>

struct PortContext;

// With a port whose PortName is not empty the result is the port's ParamBuffer,
// valid until the next string lookup on that port; otherwise the host's text.
const char *GetParamString(PortContext *port, const char *key, const char *deflt);
int32_t GetParamInt(PortContext *port, const char *key, int32_t deflt);

// The driver's section name, "ORVANTE".
extern const char *const kDriverSection;
