// Where orvante-host finds its files when they are not given on the command
// line and it runs from the release package: there the program lies in tools/,
// the driver one folder above it and the example parameter file and tag list
// in examples/ beside tools/.
#pragma once

#include <string>
#include <vector>

#include "Options.h"

namespace hostcli {

// Fills in what the command line left to its defaults and the current folder
// does not have: the driver (when none is beside the program) from the folder
// above the program, the parameter file and the tag list from the examples
// folder beside the program's folder. Each file so chosen is said in *notices.
void UsePackageDefaults(const std::string &programDirectory, const std::string &driverFileName,
                        Options *options, std::vector<std::string> *notices);

}  // namespace hostcli
