#include "Options.h"

#include <cstdlib>

namespace hostcli {

const char *UsageText() {
  return "Usage: orvante-host [options]\n"
         "Loads the ORVANTE driver, starts it as a SCADA host does, polls and writes the tags of a\n"
         "tag list and shows their values.\n"
         "\n"
         "  --ini FILE           the host's parameter file (default Nerovis.INI)\n"
         "  --tags FILE          the tag list (default tags.txt)\n"
         "  --driver PATH        the driver library (default: beside this program)\n"
         "  --simulate           run against the built-in PLC simulator on 127.0.0.1 (also chosen\n"
         "                       when no port has a router address configured)\n"
         "  --duration SECONDS   stop after this time (default: run until Ctrl-C)\n"
         "  --write NAME=VALUE   write a value to a tag marked 'write' (repeatable)\n"
         "  --write-file FILE    write the NAME=VALUE lines of a file\n"
         "  --table              live table, redrawn in place (default on a terminal)\n"
         "  --plain              one line per change (default when output is not a terminal)\n"
         "  --json               one JSON object per line\n"
         "  --help               this text\n"
         "\n"
         "Exit codes: 0 ok, 1 runtime failure (driver load, registration, port or unit open),\n"
         "2 usage or configuration error (reported before the driver is loaded).\n";
}

bool ParseOptions(const std::vector<std::string> &args, Options *options, std::string *error) {
  *options = Options();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    auto value = [&](std::string *out) {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      options->Help = true;
    } else if (a == "--ini") {
      if (!value(&options->IniPath)) return false;
    } else if (a == "--tags") {
      if (!value(&options->TagsPath)) return false;
    } else if (a == "--driver") {
      if (!value(&options->DriverPath)) return false;
    } else if (a == "--write-file") {
      if (!value(&options->WriteFile)) return false;
    } else if (a == "--write") {
      if (!value(&v)) return false;
      options->Writes.push_back(v);
    } else if (a == "--simulate") {
      options->Simulate = true;
    } else if (a == "--duration") {
      if (!value(&v)) return false;
      char *end = nullptr;
      const double d = std::strtod(v.c_str(), &end);
      if (v.empty() || end == nullptr || *end != '\0' || !(d > 0) || d > 1e7) {
        *error = "--duration needs a number of seconds above 0, not '" + v + "'";
        return false;
      }
      options->DurationSeconds = d;
    } else if (a == "--table") {
      options->Mode = OutputMode::Table;
    } else if (a == "--plain") {
      options->Mode = OutputMode::Plain;
    } else if (a == "--json") {
      options->Mode = OutputMode::Json;
    } else {
      *error = "unknown option '" + a + "' (see --help)";
      return false;
    }
  }
  return true;
}

}  // namespace hostcli
