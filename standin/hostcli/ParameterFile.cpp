#include "ParameterFile.h"

#include <cctype>
#include <cstdio>
#include <sstream>

#include "TagList.h"

namespace hostcli {

namespace {

std::string Upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The section name of a "[name]" line, or false.
bool SectionOf(const std::string &line, std::string *name) {
  const std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[' || t.find(']') == std::string::npos) return false;
  *name = Upper(Trim(t.substr(1, t.find(']') - 1)));
  return true;
}

}  // namespace

bool RouterKeyName(const std::string &specialOptions, std::string *key) {
  const std::string upper = Upper(specialOptions);
  const size_t at = upper.find("AMS");
  if (at == std::string::npos) return false;
  int n[6];
  if (std::sscanf(upper.c_str() + at, "AMS%d.%d.%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) !=
      6) {
    return false;
  }
  std::string out = "AMS";
  for (int i = 0; i < 6; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(static_cast<unsigned>(n[i]) & 0xFFu);
  }
  *key = out;
  return true;
}

std::string WithRouterKeys(const std::string &iniText,
                           const std::vector<std::pair<std::string, std::string>> &keys) {
  std::istringstream in(iniText);
  std::ostringstream out;
  std::string line, section;
  bool inserted = false;
  auto insert = [&] {
    for (const auto &kv : keys) out << kv.first << '=' << kv.second << '\n';
    inserted = true;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string name;
    if (SectionOf(line, &name)) {
      section = name;
      out << line << '\n';
      if (section == "ORVANTE" && !inserted) insert();
      continue;
    }
    const bool driverSection = section == "ORVANTE" || section.rfind("ORVANTE.", 0) == 0;
    const size_t eq = line.find('=');
    if (driverSection && eq != std::string::npos) {
      const std::string key = Trim(line.substr(0, eq));
      bool replaced = false;
      for (const auto &kv : keys) replaced = replaced || EqualNoCase(kv.first, key);
      if (replaced) continue;
    }
    out << line << '\n';
  }
  if (!inserted) {
    out << "\n[ORVANTE]\n";
    insert();
  }
  return out.str();
}

}  // namespace hostcli
