// The parameter file (Nerovis.INI) as the stand-in host library reads it from
// disk, and the host program's rewrite of it with router keys. Any file gives
// zero-terminated answers to every lookup, and a router key that the rewrite
// sets is what the driver then reads from section ORVANTE.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "HostAbi.h"
#include "NVRegionControl.h"
#include "ParameterFile.h"
#include "TagList.h"

using fuzzsupport::Check;

namespace {

const std::string &FilePath() {
  static const std::string path = fuzzsupport::ScratchFolder() + "/fuzz.ini";
  return path;
}

void LoadText(const std::string &text) {
  fuzzsupport::Check(fuzzsupport::WriteFile(FilePath(), text.data(), text.size()), "cannot write the file");
  NVR_SetParameterFile(FilePath().c_str());  // read afresh
}

// Section and key names that appear in the text: "[name]" lines and "key=" lines.
std::vector<std::pair<std::string, std::string>> NamesIn(const std::string &text) {
  std::vector<std::pair<std::string, std::string>> names;
  std::string section = "ORVANTE";
  size_t start = 0;
  while (start < text.size() && names.size() < 16) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = hostcli::Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.size() > 2 && line.front() == '[' && line.find(']') != std::string::npos) {
      section = hostcli::Trim(line.substr(1, line.find(']') - 1));
    } else if (line.find('=') != std::string::npos) {
      names.emplace_back(section, hostcli::Trim(line.substr(0, line.find('='))));
    }
  }
  return names;
}

// A file of plain lines only: blank, "; comment", "[name]" or "key=value" in
// printable characters, with section ORVANTE named at most once.
bool PlainFile(const std::string &text) {
  int driverSections = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (char c : line) {
      if (c < 0x20 || c > 0x7E) return false;
    }
    if (line != hostcli::Trim(line)) return false;
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.find(']') != line.size() - 1 || line.size() < 3) return false;
      const std::string name = line.substr(1, line.size() - 2);
      if (name != hostcli::Trim(name)) return false;
      driverSections += hostcli::EqualNoCase(name, "ORVANTE");
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || line.find_first_of("[]#;") != std::string::npos) return false;
  }
  return driverSections <= 1;
}

void LookUp(const std::string &section, const std::string &key) {
  const char *value = GetConfigString(section.c_str(), key.c_str(), "default");
  Check(value != nullptr, "null text from the parameter lookup");
  volatile size_t length = std::strlen(value);
  (void)length;
  (void)GetConfigInt(section.c_str(), key.c_str(), -7);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::ScratchFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  LoadText(text);
  static const char *const kFixed[][2] = {{"ORVANTE", "TraceLevel"},
                                          {"orvante", "LOCALAMSADDRESS"},
                                          {"NVEDIT", "DATA"},
                                          {"ORVANTE.P1", "TimeOut"},
                                          {"", ""},
                                          {"ORVANTE", "AMS5.20.41.118.1.1"}};
  for (const auto &name : kFixed) LookUp(name[0], name[1]);
  for (const auto &name : NamesIn(text)) LookUp(name.first, name.second);

  // The rewrite that points the router key at the built-in simulator: the
  // key then reads back from [ORVANTE], whatever else the file holds, as long
  // as the file does not name the section twice (only the first counts).
  const std::string key = "AMS1.2.3.4.5.6";
  const std::string value = "127.0.0.1:48898";
  const std::string rewritten = hostcli::WithRouterKeys(text, {{key, value}});
  LoadText(rewritten);
  const std::string readBack = GetConfigString("ORVANTE", key.c_str(), "");
  if (PlainFile(text)) Check(readBack == value, "router key set by the rewrite does not read back");
  return 0;
}
