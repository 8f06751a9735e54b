// What the host program needs from the parameter file (Nerovis.INI) beyond
// what the driver reads itself: the name of a port's router key, and a copy of
// the file with router keys pointed at the built-in simulator.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "TagList.h"

namespace hostcli {

// "AMSa.b.c.d.e.f" for the port's special options, as the driver builds the
// key: the first "AMS" (any case) followed by six numbers, each kept to its
// low eight bits. False when the options hold no such NetId.
bool RouterKeyName(const std::string &specialOptions, std::string *key);

// The INI text with each key set in section [ORVANTE] (added if missing);
// the same keys are removed from [ORVANTE] and every [ORVANTE.<port>] section
// first, so no other value of them is left to win.
std::string WithRouterKeys(const std::string &iniText,
                           const std::vector<std::pair<std::string, std::string>> &keys);

// One key=value line of the file.
struct IniEntry {
  std::string Section;  // as written, without brackets
  std::string Key, Value;
  int Line = 0;
};
// Every key=value line in order (comment lines start with ';' or '#'; values
// are trimmed and lose one pair of surrounding double quotes).
std::vector<IniEntry> ReadIniEntries(const std::string &iniText);

// Warnings ("warning: ..." as file:line diagnostics) about the driver's
// sections [ORVANTE] and [ORVANTE.<port>]: keys the driver does not read (with
// the nearest known key), driver-wide keys in a port's section, sections of
// ports the tag list does not define, and values the driver will not take as
// meant. portNames: the ports of the tag list.
std::vector<Diagnostic> CheckParameterFile(const std::string &iniText, const std::string &fileName,
                                           const std::vector<std::string> &portNames);

// The names of the keys the driver reads in its sections (the router key
// AMS<netid> aside), as the check knows them.
std::vector<std::string> KnownKeys();

// The known key nearest to `key` (case-insensitive edit distance), or "" when
// none is close.
std::string NearestKnownKey(const std::string &key);

// The INI text with key=value set in the section (other values of the key in
// that section removed); the section is added at the end when missing.
std::string WithSetting(const std::string &iniText, const std::string &section, const std::string &key,
                        const std::string &value);

// The mask a TraceLevel text gives, as the driver computes it.
uint32_t TraceMaskOf(const std::string &text);

}  // namespace hostcli
