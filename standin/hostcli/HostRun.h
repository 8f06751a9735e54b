// Runs the host: checks the configuration, loads the driver, starts it as a
// SCADA host does, polls and writes the tags, shows them, and shuts down.
#pragma once

#include <string>

#include "Options.h"

namespace hostcli {

// Returns the program's exit code (kExitOk, kExitRuntime, kExitUsage).
int RunHost(const Options &options, const std::string &programDirectory);

}  // namespace hostcli
