/*
 * Reads, checks and rewrites the text of an INI parameter file, working on strings in memory and
 * not on files. WithRouterKeys and WithSetting copy the text line by line, put new entries
 * directly under a section header and drop the old entries of the same name. ReadIniEntries turns
 * the text into entries with line numbers, and CheckParameterFile runs each entry of a driver
 * section through the key table and the value checks to collect warnings. TraceMaskOf and
 * RouterKeyName stand apart: they turn one text into a number or a key name.
 */
#include "ParameterFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "TagList.h"
#include "Text.h"

namespace hostcli {

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative char values. The
// length stays the same, so positions found in the result also fit the original text.
std::string Upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The section name of a "[name]" line, or false.
bool SectionOf(const std::string &line, std::string *name) {
  // Text after the first ']' is ignored, and the name comes back in upper case, so callers compare
  // it with upper-case names.
  const std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[' || t.find(']') == std::string::npos) return false;
  *name = Upper(Trim(t.substr(1, t.find(']') - 1)));
  return true;
}

}  // namespace

// Finds 'AMS' in any case and anywhere in the text, and builds the key from the six numbers behind
// it. *key is written on success alone.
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
    // Keeps the low byte of each number, so 256 becomes 0 and 300 becomes 44. Writing the parsed
    // numbers back also drops leading zeros: 'ams005.1.2.3.1.1' gives 'AMS5.1.2.3.1.1'.
    out += std::to_string(static_cast<unsigned>(n[i]) & 0xFFu);
  }
  *key = out;
  return true;
}

// Returns the text with the given keys under the first [ORVANTE] header and removed from wherever
// else they stood in the driver's sections.
std::string WithRouterKeys(const std::string &iniText,
                           const std::vector<std::pair<std::string, std::string>> &keys) {
  std::istringstream in(iniText);
  std::ostringstream out;
  std::string line, section;
  bool inserted = false;
  // Writes straight to the output, so the new lines do not pass through the loop below, which
  // would drop them as old entries.
  auto insert = [&] {
    for (const auto &kv : keys) out << kv.first << '=' << kv.second << '\n';
    inserted = true;
  };
  while (std::getline(in, line)) {
    // getline cuts at '\n' and leaves the '\r' of a Windows line end. The result has plain '\n'
    // line ends throughout.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string name;
    if (SectionOf(line, &name)) {
      section = name;
      out << line << '\n';
      if (section == "ORVANTE" && !inserted) insert();
      continue;
    }
    // The dot in the prefix keeps a section such as [ORVANTEX] out. Port sections are included so
    // that no entry there stays beside the inserted one.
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
  // A text without the section, even an empty one, gets it at the end. The blank line separates it
  // from what comes before.
  if (!inserted) {
    out << "\n[ORVANTE]\n";
    insert();
  }
  return out.str();
}

}  // namespace hostcli

namespace hostcli {

namespace {

// Selects the check that ValueProblem applies to a key's value.
enum class KeyKind { Integer, Flag, Text, TraceLevel, LocalAms, Ipv4 };

struct KnownKey {
  const char *Name;
  bool DriverWide;  // read from [ORVANTE] alone
  KeyKind Kind;
};

// Every key of the driver's sections that the driver reads (docs/parameters.md).
const KnownKey kKnownKeys[] = {
    {"WatchTime", true, KeyKind::Integer},
    {"IgnoreStartupErrors", true, KeyKind::Flag},
    {"TraceFileLimit", true, KeyKind::Integer},
    {"TraceLimit", true, KeyKind::Integer},
    {"TraceByteLimit", true, KeyKind::Integer},
    {"TraceLevel", false, KeyKind::TraceLevel},
    {"TraceToLogFile", false, KeyKind::Flag},
    {"UseAMSAddressAsDefaultIP", false, KeyKind::Flag},
    {"TimeOut", false, KeyKind::Integer},
    {"Delay", false, KeyKind::Integer},
    {"MaxReadsPerRequest", false, KeyKind::Integer},
    {"Retrys", false, KeyKind::Integer},
    {"MaxWritesPerRequest", false, KeyKind::Integer},
    {"AllowIPAddressInCommentField", false, KeyKind::Integer},
    {"ReconnectDelay", false, KeyKind::Integer},
    {"ConnectTimeout", false, KeyKind::Integer},
    {"UseNotifications", false, KeyKind::Flag},
    {"NotificationCycle", false, KeyKind::Integer},
    {"NotificationMaxDelay", false, KeyKind::Integer},
    {"MaxNotifications", false, KeyKind::Integer},
    {"NotificationIdle", false, KeyKind::Integer},
    {"LocalAmsAddress", false, KeyKind::LocalAms},
    {"LocalNetworkAddress", false, KeyKind::Ipv4},
};

// The pointer leads into the constant table, so it stays valid for the whole run; nullptr means
// the key is not in the table.
const KnownKey *FindKey(const std::string &key) {
  for (const KnownKey &k : kKnownKeys) {
    if (EqualNoCase(k.Name, key)) return &k;
  }
  return nullptr;
}

// Levenshtein distance: the fewest single-character insertions, removals and changes that turn a
// into b. It is case-sensitive, so callers lower both texts first. 'retries' to 'retrys' is 2: one
// change and one removal.
size_t EditDistance(const std::string &a, const std::string &b) {
  // One row is enough: before each round, row[j] is the distance from the first i-1 characters of
  // a to the first j of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Must be read before row[j] is overwritten, since it becomes the diagonal of the next
      // column.
      const size_t above = row[j];
      const size_t change = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, change});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Digits only (after an optional sign), the way the driver's integer read takes all of it.
bool IsWholeInteger(const std::string &v) {
  size_t i = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
  if (i >= v.size()) return false;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  // Eleven characters are enough for '-2147483648', sign included.
  return v.size() <= 11;
}

// Digits alone are allowed, so a sign or blank fails. Checking the length and the digits first
// means that stol cannot throw here.
bool IsNumberInRange(const std::string &v, long min, long max) {
  if (v.empty() || v.size() > 6) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  const long n = std::stol(v);
  return n >= min && n <= max;
}

// count numbers from min to max, joined by dots.
bool IsDottedNumbers(const std::string &text, size_t count, long max, bool leadingZeros) {
  const std::vector<std::string> pieces = SplitOn(text, '.');
  if (pieces.size() != count) return false;
  for (const std::string &piece : pieces) {
    // With leadingZeros false, '010' is refused but a single '0' passes.
    if (!IsNumberInRange(piece, 0, max) || (!leadingZeros && piece.size() > 1 && piece[0] == '0'))
      return false;
  }
  return true;
}

bool IsLocalAmsAddress(const std::string &v) {
  const size_t colon = v.find(':');
  // The port is optional, but a colon with nothing behind it fails. '1.2.3.4.1.1' and
  // '1.2.3.4.1.1:800' both pass.
  if (colon != std::string::npos && !IsNumberInRange(v.substr(colon + 1), 0, 65535)) return false;
  return IsDottedNumbers(v.substr(0, colon), 6, 255, true);
}

bool IsDottedIpv4(const std::string &v) {
  // Leading zeros are refused because inet_aton and its relatives read '010' as octal 8.
  return IsDottedNumbers(v, 4, 255, false);
}

// Accepts '1+2 + 8' since each piece is trimmed; one bad piece spoils the whole text.
bool IsTraceLevelText(const std::string &v) {
  if (v.empty()) return true;
  for (const std::string &piece : SplitOn(v, '+')) {
    if (!IsWholeInteger(Trim(piece))) return false;
  }
  return true;
}

// "AMS" and six numbers of at most three digits: the name of a router key.
bool IsRouterKey(const std::string &key) {
  return key.size() >= 4 && Lower(key.substr(0, 3)) == "ams" && IsDottedNumbers(key.substr(3), 6, 999, true);
}

// Digits and dots, or 0x-hex pieces: a host part that C libraries read as a number.
bool IsNumericHost(const std::string &host) {
  for (const std::string &piece : SplitOn(host, '.')) {
    const bool hex = piece.size() >= 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X');
    const std::string digits = hex ? piece.substr(2) : piece;
    if (piece.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
      return false;
  }
  return true;
}

// A router address: one host[:port] with a TCP port 1-65535, or several
// separated by commas (tried in order); blanks around the colon are allowed.
// The host is a host name or four decimal numbers 0-255 (leading zeros stay
// decimal); an IPv6 address is not supported.
std::string RouterAddressProblem(const std::string &v) {
  // Stops at the first bad entry and returns the end of a sentence that CheckParameterFile
  // completes; an empty result means no problem.
  for (const std::string &piece : SplitOn(v, ',')) {
    const std::string entry = Trim(piece);
    // Empty entries are skipped, so a trailing comma or an empty value brings no warning.
    if (entry.empty()) continue;
    // Must come before the split at the first colon: 'fe80::1' would otherwise be reported as the
    // host 'fe80' with a bad port.
    if (entry.find('[') != std::string::npos || std::count(entry.begin(), entry.end(), ':') > 1)
      return "is an IPv6 address, which the driver does not support ('" + entry + "')";
    const size_t colon = entry.find(':');
    const std::string host = Trim(entry.substr(0, colon));
    if (host.empty()) return "has an entry without a host before ':' ('" + entry + "')";
    if (colon != std::string::npos && !IsNumberInRange(Trim(entry.substr(colon + 1)), 1, 65535))
      return "has a TCP port that is not a number from 1 to 65535 ('" + entry + "')";
    if (IsNumericHost(host) && !IsDottedNumbers(host, 4, 255, true))
      return "has a numeric host that is not four decimal numbers 0-255 ('" + entry + "')";
  }
  return "";
}

// Returns what is wrong with the value and what the driver makes of it, or an empty text. An empty
// value passes for every kind.
std::string ValueProblem(const KnownKey &k, const std::string &v) {
  switch (k.Kind) {
    case KeyKind::Integer:
    case KeyKind::Flag:
      if (v.empty()) return "";
      // atoll stops at the first character that is no digit, so '12ab' is reported as read as 12
      // and 'yes' as 0. Flags share this check and must be numbers too.
      if (!IsWholeInteger(v)) {
        return "'" + v + "' is not a whole number: the driver reads " +
               std::to_string(static_cast<long long>(std::atoll(v.c_str()))) + " (the digits at its start)";
      }
      if (EqualNoCase(k.Name, "TimeOut") && std::atoll(v.c_str()) < 10)
        return "TimeOut " + v + " is below 10 ms: the driver takes 10";
      return "";
    case KeyKind::TraceLevel:
      return IsTraceLevelText(v) ? ""
                                 : "'" + v +
                                       "' is not numbers joined by '+': pieces that do not start "
                                       "with a number count 0";
    case KeyKind::LocalAms:
      return v.empty() || IsLocalAmsAddress(v)
                 ? ""
                 : "'" + v +
                       "' is not six numbers 0-255 (a.b.c.d.e.f, optionally :port): the driver fills what "
                       "is missing from 0.0.0.0.1.1 and port 65534";
    case KeyKind::Ipv4:
      return v.empty() || IsDottedIpv4(v)
                 ? ""
                 : "'" + v + "' is not a dotted IPv4 address: the driver connects unbound";
    case KeyKind::Text:
      return "";
  }
  // Each kind returns inside the switch; this line is for compilers that warn about a path without
  // a return.
  return "";
}

}  // namespace

// Returns the entries in file order with duplicates kept. Section and key keep the case of the
// file, so callers compare them without regard to case. Entries before the first header have an
// empty section.
std::vector<IniEntry> ReadIniEntries(const std::string &iniText) {
  std::vector<IniEntry> out;
  std::istringstream in(iniText);
  std::string line, section;
  // The number goes up for skipped lines as well, so IniEntry::Line matches what an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      const size_t end = t.find(']');
      // A header without ']' leaves the previous section in force.
      if (end != std::string::npos) section = Trim(t.substr(1, end - 1));
      continue;
    }
    // Cuts at the first '=', so a value may contain more of them. A line without '=' is skipped
    // without notice.
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    IniEntry e;
    e.Section = section;
    e.Key = Trim(t.substr(0, eq));
    e.Value = Trim(t.substr(eq + 1));
    // One pair of quotes is removed after trimming, which preserves blanks inside them. The size
    // test keeps a lone quote from counting as both ends.
    if (e.Value.size() >= 2 && e.Value.front() == '"' && e.Value.back() == '"')
      e.Value = e.Value.substr(1, e.Value.size() - 2);
    e.Line = number;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> KnownKeys() {
  std::vector<std::string> names;
  for (const KnownKey &k : kKnownKeys) names.push_back(k.Name);
  return names;
}

// Suggests a table key for a misspelt one, or returns an empty text when none is close. The strict
// '<' lets the earlier table entry win a tie.
std::string NearestKnownKey(const std::string &key) {
  std::string best;
  size_t bestDistance = 0;
  for (const KnownKey &k : kKnownKeys) {
    const size_t d = EditDistance(Lower(key), Lower(k.Name));
    if (best.empty() || d < bestDistance) {
      best = k.Name;
      bestDistance = d;
    }
  }
  // Allows two edits, or a third of the length for longer keys. 'Timout' is one edit from
  // 'TimeOut' and is matched; a key of 17 characters may differ by five.
  const size_t allowed = std::max<size_t>(2, key.size() / 3);
  return bestDistance <= allowed ? best : "";
}

// Every finding is a warning, in file order. Sections outside [ORVANTE] and [ORVANTE.port] are
// passed over, as other programs' entries may stand in the same file.
std::vector<Diagnostic> CheckParameterFile(const std::string &iniText, const std::string &fileName,
                                           const std::vector<std::string> &portNames) {
  std::vector<Diagnostic> out;
  auto warn = [&](int line, const std::string &text) { out.push_back({fileName, line, "warning: " + text}); };
  std::string lastSection;
  for (const IniEntry &e : ReadIniEntries(iniText)) {
    const std::string upper = Upper(e.Section);
    const bool driverSection = upper == "ORVANTE";
    const bool portSection = upper.rfind("ORVANTE.", 0) == 0;
    if (!driverSection && !portSection) continue;
    // Reports an unknown port at the first entry of its section and not again for each key below
    // it. A section without entries produces no warning.
    if (portSection && e.Section != lastSection) {
      // 8 is the length of 'ORVANTE.', so 'Orvante.Line1' gives 'Line1' in the file's own
      // spelling.
      const std::string port = e.Section.substr(8);
      bool known = false;
      for (const std::string &p : portNames) known = known || EqualNoCase(p, port);
      if (!known)
        warn(e.Line, "section [" + e.Section + "]: the tag list defines no port named '" + port +
                         "', so the driver never reads this section");
    }
    lastSection = e.Section;
    // Router keys carry their address in the name and are not in the table, so they must be
    // handled before FindKey would report them as unknown.
    if (IsRouterKey(e.Key)) {
      const std::string problem = RouterAddressProblem(e.Value);
      if (!problem.empty()) warn(e.Line, "router address " + e.Key + "='" + e.Value + "' " + problem);
      continue;
    }
    const KnownKey *k = FindKey(e.Key);
    if (k == nullptr) {
      const std::string nearest = NearestKnownKey(e.Key);
      warn(e.Line, "[" + e.Section + "] key '" + e.Key + "' is not read by the driver" +
                       (nearest.empty() ? " (see docs/parameters.md)" : " (did you mean " + nearest + "?)"));
      continue;
    }
    // Skips the value check as well: the value of an ignored key has no effect.
    if (portSection && k->DriverWide) {
      warn(e.Line,
           std::string(k->Name) + " is read from [ORVANTE] only: in [" + e.Section + "] it is ignored");
      continue;
    }
    const std::string problem = ValueProblem(*k, e.Value);
    if (!problem.empty()) warn(e.Line, std::string(k->Name) + ": " + problem);
  }
  return out;
}

// Sets one key in one section, for which case does not matter. '[A]', 'x=1', 'y=2' with x set to 3
// becomes '[A]', 'x=3', 'y=2'. Old entries go from every section of that name, but the new one is
// written once.
std::string WithSetting(const std::string &iniText, const std::string &section, const std::string &key,
                        const std::string &value) {
  std::istringstream in(iniText);
  std::ostringstream out;
  std::string line, current;
  bool inserted = false;
  const std::string wanted = Upper(section);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string name;
    if (SectionOf(line, &name)) {
      current = name;
      out << line << '\n';
      if (current == wanted && !inserted) {
        out << key << '=' << value << '\n';
        inserted = true;
      }
      continue;
    }
    const size_t eq = line.find('=');
    const std::string t = Trim(line);
    if (current == wanted && eq != std::string::npos && !t.empty() && t[0] != ';' &&
        EqualNoCase(Trim(line.substr(0, eq)), key))
      continue;
    out << line << '\n';
  }
  // The new section header keeps the caller's spelling, not the upper-case form used for
  // comparing.
  if (!inserted) out << "\n[" << section << "]\n" << key << '=' << value << '\n';
  return out.str();
}

// Adds up the numbers of a text such as '1+2+8', which gives 11. Pieces are summed and not
// combined bit by bit, so '1+1' is 2.
uint32_t TraceMaskOf(const std::string &text) {
  // Reads the number at the start of a piece after blanks and a sign, and ignores the rest: '8x'
  // is 8 and 'x' is 0.
  auto leading = [](const std::string &p) -> int64_t {
    size_t i = 0;
    while (i < p.size() && (p[i] == ' ' || p[i] == '\t')) ++i;
    bool negative = false;
    if (i < p.size() && (p[i] == '-' || p[i] == '+')) negative = p[i++] == '-';
    int64_t v = 0;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9' && v <= INT32_MAX) v = v * 10 + (p[i++] - '0');
    // The loop above stops once v exceeds INT32_MAX, so the 64-bit v cannot overflow however many
    // digits follow; here it is cut back to the limit.
    if (v > INT32_MAX) v = INT32_MAX;
    return negative ? -v : v;
  };
  const std::string t = text.substr(0, 255);
  // Applies to a truly empty text; one of blanks alone goes on and gives 0.
  if (t.empty()) return 15;
  // Looks at the start of the whole text, so '-1+4' takes this way out too.
  if (leading(t) == -1) return 0x7FFFFFFF;
  uint32_t mask = 0;
  size_t start = 0;
  while (true) {
    const size_t plus = t.find('+', start);
    // The unsigned sum wraps in a defined way, so a negative piece subtracts: '8+-2' gives 6.
    mask += static_cast<uint32_t>(
        leading(t.substr(start, plus == std::string::npos ? std::string::npos : plus - start)));
    if (plus == std::string::npos) break;
    // After a trailing '+', start equals t.size(); substr allows that and returns an empty piece,
    // which adds 0.
    start = plus + 1;
  }
  return mask;
}

}  // namespace hostcli
