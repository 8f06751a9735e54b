// The command line of orvante-host.
#pragma once

#include <string>
#include <vector>

namespace hostcli {

enum class OutputMode { Auto, Table, Plain, Json, Csv };

// How the time of a plain line, JSON object or CSV row is written.
enum class TimeStamps { Seconds, Utc, Local };

struct Options {
  std::string IniPath = "Nerovis.INI";
  std::string TagsPath = "tags.txt";
  std::string DriverPath;                    // empty: the driver library beside the program
  bool IniGiven = false, TagsGiven = false;  // --ini, --tags on the command line
  std::string WriteFile;
  std::vector<std::string> Writes;  // NAME=VALUE, in order
  bool Simulate = false;
  double DurationSeconds = 0;  // 0: until Ctrl-C
  int Rounds = 0;              // --once 1, --count N; 0: read until the duration ends
  OutputMode Mode = OutputMode::Auto;
  bool Every = false;  // --every: every answer, not only changes
  TimeStamps Stamps = TimeStamps::Seconds;
  bool Check = false;                    // --check: check the configuration, do not load the driver
  bool Info = false;                     // --info: each port's device information and state
  std::vector<std::string> AdHocReads;   // --read GROUP:OFFSET:TYPE[:COUNT]
  std::vector<std::string> AdHocWrites;  // --write GROUP:OFFSET:TYPE[:COUNT]=VALUE
  std::string Port;  // --port: the port of --read/--write/--info (default: all / the first)
  bool Help = false;
  bool Version = false;
};

// Exit codes of the program.
constexpr int kExitOk = 0;
constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTagErrors = 3;  // the run ended, and a tag's last answer was a driver error
// No connection: a unit never opened, or a tag was never answered or was last
// answered 23 ConnectionFailed.
constexpr int kExitNoConnection = 4;

// False with a reason in *error for a command line that cannot be used.
// Options take their value as the next word or after '=' (--ini=FILE).
bool ParseOptions(const std::vector<std::string> &args, Options *options, std::string *error);
const char *UsageText();
// "orvante-host <version>" and what it was built for.
std::string VersionText();

}  // namespace hostcli
