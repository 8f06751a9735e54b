// orvante-host: the stand-in SCADA host's command-line program.
#include <cstdio>
#include <string>
#include <vector>

#include "HostRun.h"
#include "Options.h"
#include "PackageLayout.h"
#include "StandInHost.h"
#include "System.h"

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  hostcli::Options options;
  std::string error;
  if (!hostcli::ParseOptions(args, &options, &error)) {
    std::fprintf(stderr, "orvante-host: %s\n", error.c_str());
    return hostcli::kExitUsage;
  }
  if (options.Help) {
    std::fputs(hostcli::UsageText(), stdout);
    return hostcli::kExitOk;
  }
  if (options.Version) {
    std::fputs(hostcli::VersionText().c_str(), stdout);
    return hostcli::kExitOk;
  }
  const std::string programDirectory = hostcli::ProgramDirectory(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string> notices;
  hostcli::UsePackageDefaults(programDirectory, standin::DefaultDriverFileName(), &options, &notices);
  for (const std::string &notice : notices) std::fprintf(stderr, "orvante-host: %s\n", notice.c_str());
  return hostcli::RunHost(options, programDirectory);
}
