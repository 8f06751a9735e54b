// Commissioning without a SCADA host: the checks of a configuration that stop
// a run before the driver is loaded, and the ad-hoc values of --read and
// --write GROUP:OFFSET:TYPE[:COUNT] that need no tag of the tag list.
#pragma once

#include <string>
#include <vector>

#include "TagList.h"

namespace hostcli {

struct ConfigurationCheck {
  std::vector<Diagnostic> Mistakes;  // the run stops before the driver loads
  std::vector<Diagnostic> Warnings;  // the run goes on ("warning: ..." reasons)
  bool DataMissing = false;          // [NVEDIT] has no DATA
};

// What the driver would refuse or misread in the parameter file and the tag
// list's ports: a section header without ']', no [ORVANTE] section, no
// LocalAmsAddress for a port, a port whose options hold no AMS NetId of six
// numbers; and (a warning) no DATA in [NVEDIT].
ConfigurationCheck CheckBeforeLoad(const std::string &iniText, const std::string &iniPath,
                                   const TagList &tags, const std::string &tagsPath);

// The tag an ad-hoc "GROUP:OFFSET:TYPE[:COUNT]" names, on the first unit of
// the port (the first port when port is empty). GROUP is 0xF020, 0xF030 or
// 0x4020 (decimal or hex), OFFSET a byte offset, TYPE a PLC type (bool,
// sint/int8, usint/uint8/byte, int/int16, uint/uint16/word, dint/int32,
// udint/uint32/dword, lint/int64, ulint/uint64/lword, real, lreal, string/text)
// and COUNT the elements (for a text its bytes, default 80). False with a reason.
bool AdHocTag(const std::string &address, const TagList &tags, const std::string &port, TagDef *tag,
              std::string *error);

}  // namespace hostcli
