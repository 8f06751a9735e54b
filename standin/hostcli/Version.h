// The version of the integrator's tools (orvante-host, orvante-trace) and the
// platform they were built for.
#pragma once

namespace hostcli {

constexpr const char *kToolsVersion = "1.2.0";
#if defined(_WIN32)
constexpr const char *kToolsPlatform = "Windows, loads ORVANTE.dll";
#else
constexpr const char *kToolsPlatform = "Linux, loads libORVANTE.so";
#endif

}  // namespace hostcli
