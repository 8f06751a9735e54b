// The command line of orvante-host.
#pragma once

#include <string>
#include <vector>

namespace hostcli {

enum class OutputMode { Auto, Table, Plain, Json };

struct Options {
  std::string IniPath = "Nerovis.INI";
  std::string TagsPath = "tags.txt";
  std::string DriverPath;  // empty: the driver library beside the program
  std::string WriteFile;
  std::vector<std::string> Writes;  // NAME=VALUE, in order
  bool Simulate = false;
  double DurationSeconds = 0;  // 0: until Ctrl-C
  OutputMode Mode = OutputMode::Auto;
  bool Help = false;
};

// Exit codes of the program.
constexpr int kExitOk = 0;
constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;

// False with a reason in *error for a command line that cannot be used.
bool ParseOptions(const std::vector<std::string> &args, Options *options, std::string *error);
const char *UsageText();

}  // namespace hostcli
