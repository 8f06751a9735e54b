/*
 * Turns the words of the command line into an Options value and holds the help and version texts.
 * ParseOptions works in two passes: a loop that reads the words one by one and stores what they
 * say, then checks on combinations that can only be judged once the whole line is read. The first
 * problem stops the parse with false and a reason in *error, so *options may then be half filled.
 * Files and address texts are taken as they are: nothing here opens a file or looks inside a
 * GROUP:OFFSET:TYPE.
 */
#include "Options.h"

#include <cstdlib>

#include "Version.h"

namespace hostcli {

// One literal with static lifetime, so callers can keep the pointer and free nothing. Nothing ties
// the text to ParseOptions: an option, default or exit code changed in the code has to be changed
// here by hand.
const char *UsageText() {
  return "Usage: orvante-host [options]\n"
         "Loads the ORVANTE driver, starts it as a SCADA host does, polls and writes the tags of a\n"
         "tag list and shows their values, the real cause of every failure and the connection state.\n"
         "\n"
         "  --ini FILE           the host's parameter file (default Nerovis.INI; from the release\n"
         "                       package without one here: its examples/Nerovis.INI)\n"
         "  --tags FILE          the tag list (default tags.txt; from the package: examples/tags.txt)\n"
         "  --driver PATH        the driver library (default: beside this program, else the\n"
         "                       package's, in the folder above it)\n"
         "  --simulate           run against the built-in PLC simulator on 127.0.0.1: every port's\n"
         "                       router key points at it, and every output says 'simulated'\n"
         "  --duration SECONDS   stop after this time (default: run until Ctrl-C)\n"
         "  --once               read every read tag once, print, exit\n"
         "  --count N            read every read tag N times, print, exit\n"
         "  --write NAME=VALUE   write a value to a tag marked 'write' (repeatable)\n"
         "  --write-file FILE    write the NAME=VALUE lines of a file\n"
         "  --table              live table, redrawn in place (default on a terminal)\n"
         "  --plain              one line per change (default when output is not a terminal)\n"
         "  --json               one JSON object per line (schema in docs/host-cli.md)\n"
         "  --csv                one CSV row per line, with a header row\n"
         "  --every              a line for every answer, not only for changes\n"
         "  --utc, --local       ISO-8601 wall-clock time stamps instead of seconds since start\n"
         "  --check              check the parameter file and tag list, do not load the driver\n"
         "  --info               connect each port, print its device's information and state, exit\n"
         "  --read G:O:T[:N]     read index group G, byte offset O, type T (bool, int8 ... uint64,\n"
         "                       real, lreal, string; PLC names too) [N elements] once, on the\n"
         "                       first unit of the port, instead of the tag list's tags\n"
         "  --write G:O:T[:N]=V  the same for a write (a NAME=VALUE --write names a tag)\n"
         "  --port NAME          the port of --read, --write G:O:T and --info (default: the first)\n"
         "  --version            the program's version\n"
         "  --help               this text\n"
         "Every option that takes a value also takes it after '=' (--ini=FILE).\n"
         "\n"
         "Exit codes: 0 ok, 1 runtime failure (driver load, registration, port or unit open),\n"
         "2 usage or configuration error (reported before the driver is loaded),\n"
         "3 the run ended but a tag's last answer was a driver error,\n"
         "4 no connection: a unit never opened, a tag got no answer or 23 ConnectionFailed last.\n";
}

std::string VersionText() {
  // The first piece is made a std::string so that '+' joins text; two plain C strings cannot be
  // added.
  return std::string("orvante-host ") + kToolsVersion + " (" + kToolsPlatform + ")\n";
}

namespace {

// Accepts a plain decimal number from 1 to 1000000 and leaves *count alone otherwise.
bool ParseCount(const std::string &v, int *count) {
  char *end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  // strtol skips leading blanks and takes a sign, so the first character must be a digit: ' 5' and
  // '+5' fail. '12x' fails because *end is 'x'. A number too large for long comes back as
  // LONG_MAX, which the upper limit refuses.
  if (v.empty() || v[0] < '0' || v[0] > '9' || *end != '\0' || n < 1 || n > 1000000) return false;
  *count = static_cast<int>(n);
  return true;
}

}  // namespace

// Starts from fresh defaults, so nothing of an earlier parse stays in *options. When an option
// with a single value is repeated, the last one wins, while --write and --read collect their
// values in order.
bool ParseOptions(const std::vector<std::string> &args, Options *options, std::string *error) {
  *options = Options();
  // These count how often an option of each group was seen, not which one, so '--once --once' is
  // refused just as '--once --count 5' is.
  int modes = 0, rounds = 0, stamps = 0;
  std::string firstMode;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string inlineValue;
    bool hasInline = false;
    const size_t eq = a.find('=');
    // The split is at the first '=' alone: '--write=Speed=5' gives the option '--write' and the
    // value 'Speed=5'. A word with a single dash is not split, so '-h=1' ends as an unknown
    // option.
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = a.substr(eq + 1);
      a.resize(eq);
      hasInline = true;
    }
    // Fetches the value of the current option, from behind '=' or from the next word. The second
    // way moves i on, so the loop does not read that word again as an option. Call it at most once
    // per option.
    auto value = [&](std::string *out) {
      if (hasInline) {
        *out = inlineValue;
      } else if (i + 1 < args.size()) {
        *out = args[++i];
      } else {
        *error = a + " needs a value";
        return false;
      }
      // Catches both '--ini=' and an empty quoted word after the option. This matters because an
      // empty DriverPath, WriteFile or Port means 'not given' to later code.
      if (out->empty()) {
        *error = a + " needs a value";
        return false;
      }
      return true;
    };
    // For options without a value: refuses '--once=3' instead of dropping the 3 silently.
    auto flag = [&] {
      if (!hasInline) return true;
      *error = a + " takes no value";
      return false;
    };
    // Keeps the first output option's name so that the message can name both, as in '--json and
    // --csv'.
    auto mode = [&](OutputMode m) {
      if (modes++ > 0) {
        *error = firstMode + " and " + a + " cannot be used together: choose one output";
        return false;
      }
      firstMode = a;
      options->Mode = m;
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      if (!flag()) return false;
      // Parsing goes on after --help and --version, so a wrong word later on the line still makes
      // the parse fail.
      options->Help = true;
    } else if (a == "--version") {
      if (!flag()) return false;
      options->Version = true;
    } else if (a == "--ini") {
      if (!value(&options->IniPath)) return false;
      // Records that the path was chosen by the user, even if it equals the default;
      // UsePackageDefaults then leaves it alone.
      options->IniGiven = true;
    } else if (a == "--tags") {
      if (!value(&options->TagsPath)) return false;
      options->TagsGiven = true;
    } else if (a == "--driver") {
      if (!value(&options->DriverPath)) return false;
    } else if (a == "--write-file") {
      if (!value(&options->WriteFile)) return false;
    } else if (a == "--write") {
      if (!value(&v)) return false;
      // GROUP:OFFSET:TYPE=VALUE names an address, NAME=VALUE a tag.
      const size_t colon = v.find(':'), equals = v.find('=');
      // The first ':' must come before the first '='. '1:20:int16=7' is an address, while
      // 'Clock=12:30' is a tag write because its colon belongs to the value. Without any '=', a
      // colon is enough to make it an address.
      if (colon != std::string::npos && (equals == std::string::npos || colon < equals)) {
        options->AdHocWrites.push_back(v);
      } else {
        options->Writes.push_back(v);
      }
    } else if (a == "--read") {
      if (!value(&v)) return false;
      options->AdHocReads.push_back(v);
    } else if (a == "--port") {
      if (!value(&options->Port)) return false;
    } else if (a == "--check") {
      if (!flag()) return false;
      options->Check = true;
    } else if (a == "--info") {
      if (!flag()) return false;
      options->Info = true;
    } else if (a == "--every") {
      if (!flag()) return false;
      options->Every = true;
    } else if (a == "--utc" || a == "--local") {
      if (!flag()) return false;
      if (stamps++ > 0) {
        *error = "--utc and --local cannot be used together";
        return false;
      }
      options->Stamps = a == "--utc" ? TimeStamps::Utc : TimeStamps::Local;
    } else if (a == "--simulate") {
      if (!flag()) return false;
      options->Simulate = true;
    } else if (a == "--once") {
      if (!flag()) return false;
      options->Rounds = 1;
      ++rounds;
    } else if (a == "--count") {
      if (!value(&v)) return false;
      if (!ParseCount(v, &options->Rounds)) {
        *error = "--count needs a number of reads from 1 to 1000000, not '" + v + "'";
        return false;
      }
      ++rounds;
    } else if (a == "--duration") {
      if (!value(&v)) return false;
      char *end = nullptr;
      const double d = std::strtod(v.c_str(), &end);
      // Written as !(d > 0) so that 'nan', which strtod accepts, is refused too; 'inf' fails at
      // the upper limit. Fractions and exponents such as '0.5' or '1e3' pass.
      if (v.empty() || end == nullptr || *end != '\0' || !(d > 0) || d > 1e7) {
        *error = "--duration needs a number of seconds above 0, not '" + v + "'";
        return false;
      }
      options->DurationSeconds = d;
    } else if (a == "--table") {
      if (!flag() || !mode(OutputMode::Table)) return false;
    } else if (a == "--plain") {
      if (!flag() || !mode(OutputMode::Plain)) return false;
    } else if (a == "--json") {
      if (!flag() || !mode(OutputMode::Json)) return false;
    } else if (a == "--csv") {
      if (!flag() || !mode(OutputMode::Csv)) return false;
    } else {
      *error = "unknown option '" + args[i] + "' (see --help)";
      return false;
    }
  }
  if (rounds > 1) {
    *error = "--once and --count cannot be used together";
    return false;
  }
  // Only an explicit --table is refused. With Auto the output is not chosen yet at this point, so
  // these options pass.
  if (options->Mode == OutputMode::Table && (options->Every || options->Stamps != TimeStamps::Seconds)) {
    *error = "--every, --utc and --local are for --plain, --json and --csv, not the table";
    return false;
  }
  // Writes to tags and --write-file stay allowed with --check; just the requests by address and
  // --info are turned down.
  if (options->Check && (options->Info || !options->AdHocReads.empty() || !options->AdHocWrites.empty())) {
    *error = "--check loads no driver: it cannot be used with --info, --read or --write GROUP:OFFSET:TYPE";
    return false;
  }
  const bool adHoc = !options->AdHocReads.empty() || !options->AdHocWrites.empty();
  if (adHoc && (!options->Writes.empty() || !options->WriteFile.empty() || options->Info)) {
    *error =
        "--read/--write GROUP:OFFSET:TYPE take the place of the tag list's tags: they cannot be used with "
        "writes of tags or with --info";
    return false;
  }
  // Has to follow the loop, because --port may stand before the --read or --info that it belongs
  // to.
  if (!options->Port.empty() && !adHoc && !options->Info) {
    *error = "--port names the port of --read, --write GROUP:OFFSET:TYPE or --info";
    return false;
  }
  return true;
}

}  // namespace hostcli
