/*
 * Vets a configuration without loading the driver and turns a typed address into a tag definition.
 * Both entry points work only on the texts and tag list passed in and keep no state between calls;
 * the constant type table serves the address parser alone. The configuration check runs to its end
 * and gathers its findings, so one run can show several mistakes. The address parser instead stops
 * at the first part it can't accept and leaves the reason in its error text.
 */
#include "Commissioning.h"

#include <algorithm>
#include <cctype>

#include "ParameterFile.h"
#include "Values.h"

namespace hostcli {

namespace {

std::string Lower(std::string s) {
  // Without the cast to unsigned char, a byte above 127 could reach tolower as a negative number,
  // which is undefined.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A key with an empty value counts as absent, so "LocalAmsAddress=" alone doesn't satisfy the
// check. Section and key are compared without regard to case.
bool HasKey(const std::vector<IniEntry> &entries, const std::string &section, const char *key) {
  for (const IniEntry &e : entries) {
    if (EqualNoCase(Trim(e.Section), section) && EqualNoCase(e.Key, key) && !e.Value.empty()) return true;
  }
  return false;
}

// Width is in bits per element; a text counts as 8, one byte per element. Unused name slots are
// null and must be skipped before comparing.
struct PlcType {
  const char *Names[3];
  int16_t Width;
  int8_t Raw;
};

// Names must be lower case, because the typed name is lowered and then compared exactly. Widths
// must be at least 8: AdHocTag divides by Width / 8.
const PlcType kTypes[] = {
    {{"bool", nullptr, nullptr}, 8, kRawUnsigned},    {{"sint", "int8", nullptr}, 8, kRawSigned},
    {{"usint", "uint8", "byte"}, 8, kRawUnsigned},    {{"int", "int16", nullptr}, 16, kRawSigned},
    {{"uint", "uint16", "word"}, 16, kRawUnsigned},   {{"dint", "int32", nullptr}, 32, kRawSigned},
    {{"udint", "uint32", "dword"}, 32, kRawUnsigned}, {{"lint", "int64", nullptr}, 64, kRawSigned},
    {{"ulint", "uint64", "lword"}, 64, kRawUnsigned}, {{"real", nullptr, nullptr}, 32, kRawReal},
    {{"lreal", nullptr, nullptr}, 64, kRawLReal},     {{"string", "text", nullptr}, 8, kRawText},
};

}  // namespace

ConfigurationCheck CheckBeforeLoad(const std::string &iniText, const std::string &iniPath,
                                   const TagList &tags, const std::string &tagsPath) {
  ConfigurationCheck out;
  bool driverSection = false, brokenHeader = false;
  int line = 0;
  for (const std::string &raw : SplitOn(iniText, '\n')) {
    ++line;
    const std::string t = Trim(raw);
    if (t.empty() || t[0] != '[') continue;
    if (t.find(']') == std::string::npos) {
      out.Mistakes.push_back({iniPath, line,
                              "the section header '" + t +
                                  "' has no ']': the keys below it belong to no section the driver reads"});
      brokenHeader = true;
      continue;
    }
    // Text after the bracket is ignored: in "[ORVANTE] x" the ']' is at index 8, so substr(1, 7)
    // gives "ORVANTE".
    driverSection = driverSection || EqualNoCase(Trim(t.substr(1, t.find(']') - 1)), "ORVANTE");
  }
  const std::vector<IniEntry> entries = ReadIniEntries(iniText);
  // A broken header is the one mistake to mend when it hides the section.
  if (!driverSection && !brokenHeader)
    out.Mistakes.push_back({iniPath, 0, "no [ORVANTE] section: the driver reads its settings from it"});
  for (const PortDef &p : tags.Ports) {
    std::string key;
    // Only success matters here; the key name is not used afterwards.
    if (!RouterKeyName(p.Options, &key)) {
      out.Mistakes.push_back({tagsPath, p.Line,
                              "port '" + p.Name + "': options=\"" + p.Options +
                                  "\" hold no AMS NetId (\"AMS\" and six numbers, e.g. AMS5.20.41.118.1.1): "
                                  "the driver would refuse to open the port (35 BadAmsAddress)"});
    }
    // Skipped when the section is missing or a header is broken, since that mistake is already
    // listed and would otherwise be followed by one more for each port. Either the common section
    // or the port's own may supply the address.
    if (driverSection && !brokenHeader && !HasKey(entries, "ORVANTE", "LocalAmsAddress") &&
        !HasKey(entries, "ORVANTE." + p.Name, "LocalAmsAddress")) {
      out.Mistakes.push_back({iniPath, 0,
                              "no LocalAmsAddress (this computer's AMS NetId) in [ORVANTE] or [ORVANTE." +
                                  p.Name + "]: the driver would refuse to open port " + p.Name +
                                  " (35 BadAmsAddress)"});
    }
  }
  if (!HasKey(entries, "NVEDIT", "DATA")) {
    out.DataMissing = true;
    out.Warnings.push_back({iniPath, 0,
                            "warning: no DATA in [NVEDIT]: the driver would write its trace file below the "
                            "filesystem root (\\ORVANTE\\ORVANTE.log); orvante-host uses the folder "
                            "orvante-data beside the parameter file"});
  }
  return out;
}

bool AdHocTag(const std::string &address, const TagList &tags, const std::string &port, TagDef *tag,
              std::string *error) {
  const std::vector<std::string> parts = SplitOn(address, ':');
  if (parts.size() < 3 || parts.size() > 4) {
    *error = "'" + address + "' is not GROUP:OFFSET:TYPE[:COUNT] (e.g. 0x4020:8:dint)";
    return false;
  }
  int64_t group = 0, offset = 0, count = 0;
  if (!ParseInteger(Trim(parts[0]), 0, 0xFFFFFFFFLL, &group) ||
      (group != 0xF020 && group != 0xF030 && group != 0x4020)) {
    *error = "'" + parts[0] +
             "': the driver reads the index groups 0xF020 (inputs), 0xF030 (outputs) and "
             "0x4020 (memory)";
    return false;
  }
  if (!ParseInteger(Trim(parts[1]), 0, 0x7FFFFFFFLL, &offset)) {
    *error = "'" + parts[1] + "' is not a byte offset";
    return false;
  }
  const std::string typeName = Lower(Trim(parts[2]));
  const PlcType *type = nullptr;
  for (const PlcType &t : kTypes) {
    for (const char *n : t.Names) {
      if (n != nullptr && typeName == n) type = &t;
    }
  }
  if (type == nullptr) {
    *error =
        "'" + parts[2] +
        "' is no type: bool, sint, usint, int, uint, dint, udint, lint, ulint (or int8 ... uint64, byte, "
        "word, dword, lword), real, lreal, string";
    return false;
  }
  const bool text = type->Raw == kRawText;
  count = text ? 80 : 1;
  // The parse comes first in the condition, so count is multiplied only once it is known to lie in
  // 1 to 2048.
  if (parts.size() == 4 && (!ParseInteger(Trim(parts[3]), 1, text ? kMaxTagBytes : 2048, &count) ||
                            (!text && count * type->Width / 8 > kMaxTagBytes))) {
    *error = "'" + parts[3] + "': COUNT is the number of elements, at most " +
             std::to_string(text ? kMaxTagBytes : kMaxTagBytes * 8 / type->Width);
    return false;
  }
  const int bytes = type->Width / 8;
  // A dint at offset 8 passes (8 % 4 is 0), while offset 6 is rejected. Texts are addressed by
  // byte and need no alignment.
  if (!text && offset % bytes != 0) {
    *error = "offset " + std::to_string(offset) + " is no multiple of " + std::to_string(bytes) +
             " bytes, the size of " + typeName + ": the driver addresses elements of that size";
    return false;
  }
  // An empty port name picks the first port, and -1 stands for an empty list, so both failures
  // meet in the test below.
  int portIndex = port.empty() ? (tags.Ports.empty() ? -1 : 0) : tags.FindPort(port);
  if (portIndex < 0) {
    *error = port.empty() ? "the tag list defines no port" : "the tag list defines no port '" + port + "'";
    return false;
  }
  const std::string &portName = tags.Ports[static_cast<size_t>(portIndex)].Name;
  const auto unit = std::find_if(tags.Units.begin(), tags.Units.end(),
                                 [&](const UnitDef &u) { return EqualNoCase(u.Port, portName); });
  if (unit == tags.Units.end()) {
    *error = "port " + portName + " has no unit in the tag list (the ADS port to ask)";
    return false;
  }
  // The group picks the base and a text adds 1: a dint in 0x4020 gets unit type 8, a string there
  // 9. The caller's tag is untouched until this point, so a failed call leaves it as it was.
  const int32_t base = group == 0xF020 ? 0 : group == 0xF030 ? 4 : 8;
  *tag = TagDef();
  tag->Name = address;
  tag->Unit = unit->Name;
  tag->UnitType = base + (text ? 1 : 0);
  tag->BitWidth = type->Width;
  // Numbers are addressed by element, texts by byte: offset 8 becomes address 2 for a dint but
  // stays 8 for a string.
  tag->Address = static_cast<int32_t>(text ? offset : offset / bytes);
  tag->Count = static_cast<int16_t>(count);
  tag->RawType = type->Raw;
  tag->Read = true;
  tag->Write = true;
  return true;
}

}  // namespace hostcli
