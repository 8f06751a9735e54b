// What the host program needs from the parameter file (Nerovis.INI) beyond
// what the driver reads itself: the name of a port's router key, and a copy of
// the file with router keys pointed at the built-in simulator.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

}  // namespace hostcli
