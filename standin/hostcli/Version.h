// The version of the integrator's tools (orvante-host, orvante-trace), which is
// the project's version, and the platform they were built for.
#pragma once

#include "OrvanteVersion.h"

namespace hostcli {

constexpr const char *kToolsVersion = ORVANTE_VERSION;
#if defined(_WIN32)
constexpr const char *kToolsPlatform = "Windows, loads ORVANTE.dll";
#else
constexpr const char *kToolsPlatform = "Linux, loads libORVANTE.so";
#endif

}  // namespace hostcli
