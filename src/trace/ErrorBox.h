// Error boxes for configuration errors at start-up: a message box unless
// IgnoreStartupErrors is set, and a level-9 trace line in every case.
#pragma once

#include "Trace.h"

void ErrorBox(const char *format, ...) ORV_PRINTF(1, 2);
