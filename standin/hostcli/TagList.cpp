#include "TagList.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Text.h"

namespace hostcli {

std::string Diagnostic::Text() const {
  if (Line <= 0) return File + ": " + Reason;
  return File + ":" + std::to_string(Line) + ": " + Reason;
}

bool EqualNoCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The pieces of text between the separators.
std::vector<std::string> SplitOn(const std::string &text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // Gives one piece more than there are separators: "a,,b" becomes "a", "" and "b", and an empty
  // text gives one empty piece.
  while (true) {
    const size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return pieces;
    start = at + 1;
  }
}

// Keeps sign and magnitude apart so that both the full unsigned range and INT64_MIN can be read.
// On failure *magnitude is not written, but *negative may be.
bool ParseMagnitude(const std::string &text, bool *negative, uint64_t *magnitude) {
  size_t i = 0;
  *negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) *negative = text[i++] == '-';
  int base = 10;
  // A leading zero alone does not mean octal: "010" is ten. A bare "0x" passes here and fails
  // below because no digit is left.
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size()) return false;
  uint64_t m = 0;
  for (; i < text.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. In base 10, after
    // 1844674407370955161 a digit 5 still fits (UINT64_MAX) and a digit 6 is refused.
    if (m > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    m = m * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  *magnitude = m;
  return true;
}

bool ParseInteger(const std::string &text, int64_t min, int64_t max, int64_t *value) {
  bool negative;
  uint64_t magnitude;
  if (!ParseMagnitude(text, &negative, &magnitude)) return false;
  // The magnitude of INT64_MIN is one above INT64_MAX: it is taken in unsigned arithmetic.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  if (magnitude > limit) return false;
  // Negating in unsigned arithmetic avoids signed overflow: 5 becomes 2^64 - 5, which converts to
  // -5.
  const int64_t v = negative ? static_cast<int64_t>(0u - magnitude) : static_cast<int64_t>(magnitude);
  if (v < min || v > max) return false;
  *value = v;
  return true;
}

// "-0" is accepted as zero; any other negative number is refused. *value is written only on
// success.
bool ParseUnsigned(const std::string &text, uint64_t max, uint64_t *value) {
  bool negative;
  uint64_t magnitude;
  if (!ParseMagnitude(text, &negative, &magnitude) || (negative && magnitude != 0) || magnitude > max)
    return false;
  *value = magnitude;
  return true;
}

// *text is written only on success, and reason may be null when the caller does not need it.
bool ReadTextFile(const std::string &path, std::string *text, std::string *reason) {
  std::error_code ec;
  // On Linux fopen can open a folder for reading and only the read fails, so folders are caught
  // first with a clearer reason.
  if (std::filesystem::is_directory(path, ec)) {
    if (reason != nullptr) *reason = "it is a folder, not a file";
    return false;
  }
  errno = 0;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    const int e = errno;
    if (reason != nullptr) {
      *reason = e == ENOENT ? "no such file" : e == EACCES ? "permission denied" : std::strerror(e);
    }
    return false;
  }
  std::string all;
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) all.append(buffer, n);
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int e = errno;
  std::fclose(f);
  if (failed) {
    if (reason != nullptr) *reason = std::string("read error: ") + std::strerror(e);
    return false;
  }
  *text = all;
  return true;
}

// Returns an index into Ports, or -1. The parser refuses names that differ only in case, so at
// most one port of a parsed list matches.
int TagList::FindPort(const std::string &name) const {
  for (size_t i = 0; i < Ports.size(); ++i) {
    if (EqualNoCase(Ports[i].Name, name)) return static_cast<int>(i);
  }
  return -1;
}

int TagList::FindUnit(const std::string &name) const {
  for (size_t i = 0; i < Units.size(); ++i) {
    if (EqualNoCase(Units[i].Name, name)) return static_cast<int>(i);
  }
  return -1;
}

int TagList::FindTag(const std::string &name) const {
  for (size_t i = 0; i < Tags.size(); ++i) {
    if (EqualNoCase(Tags[i].Name, name)) return static_cast<int>(i);
  }
  return -1;
}

namespace {

struct Token {
  std::string Key, Value;
  // Tells "raw=" (a setting with an empty value) from the bare word "raw".
  bool HasValue = false;
};

// Splits one line into words and key=value pairs; values may be in double
// quotes. '#' outside quotes ends the line.
bool Tokenize(const std::string &line, std::vector<Token> *tokens, std::string *reason) {
  // The line: tag T1 unit="My PLC" read # note, gives the words tag and T1, the pair unit and My
  // PLC, and the word read.
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size() || line[i] == '#') break;
    Token t;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != '=' &&
           line[i] != '#' && line[i] != '"') {
      t.Key += line[i++];
    }
    if (i < line.size() && line[i] == '"') {
      *reason = "a quote must follow '=' (write key=\"value\")";
      return false;
    }
    if (i < line.size() && line[i] == '=') {
      t.HasValue = true;
      ++i;
      if (i < line.size() && line[i] == '"') {
        // There is no escape character, so a quoted value cannot contain a quote. Blanks and '#'
        // inside it are kept.
        const size_t end = line.find('"', i + 1);
        if (end == std::string::npos) {
          *reason = "the quoted value of '" + t.Key + "' has no closing quote";
          return false;
        }
        t.Value = line.substr(i + 1, end - i - 1);
        i = end + 1;
        if (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != '#') {
          *reason = "text follows the closing quote of '" + t.Key + "' without a blank";
          return false;
        }
      } else {
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != '#') {
          t.Value += line[i++];
        }
      }
      // The key is empty only when the token starts with '='. Every other token consumes at least
      // one character, so the loop always advances.
      if (t.Key.empty()) {
        *reason = "'=' without a setting name before it";
        return false;
      }
    }
    tokens->push_back(t);
  }
  return true;
}

// What a statement may say: settings with a value, and bare words (flags).
struct Grammar {
  std::set<std::string> Settings;
  // Checks presence only: "address=" with nothing after it satisfies this, so Unit tests for an
  // empty address itself.
  std::set<std::string> Required;
  std::set<std::string> Flags;
};

// The names must be in lower case, because Line converts the words of the file before it looks
// them up.
const std::map<std::string, Grammar> &Statements() {
  static const std::map<std::string, Grammar> grammar = {
      {"board", {{}, {}, {}}},
      {"port", {{"board", "options"}, {"options"}, {}}},
      {"unit", {{"port", "address"}, {"port", "address"}, {}}},
      {"tag",
       {{"unit", "type", "address", "width", "count", "raw", "period"},
        {"unit", "type", "address"},
        {"read", "write"}}},
  };
  return grammar;
}

bool IsDeviceType(int32_t type) {
  return type == kDeviceVersionType || type == kDeviceNameType;
}

// A number without a suffix is milliseconds. "2s" becomes digits "2" and scale 1000, so 2000.
bool ParsePeriod(const std::string &text, uint32_t *ms) {
  std::string digits = text;
  int64_t scale = 1;
  // "ms" is tested before "s", since "500ms" ends in both. A lone "ms" or "s" fails at the digit
  // check below.
  if (digits.size() > 2 && Lower(digits.substr(digits.size() - 2)) == "ms") {
    digits.resize(digits.size() - 2);
  } else if (digits.size() > 1 && Lower(digits.substr(digits.size() - 1)) == "s") {
    digits.resize(digits.size() - 1);
    scale = 1000;
  }
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0]))) return false;
  int64_t v;
  // Dividing the limit by the scale caps the result at 86400000 ms (one day) in either unit, so
  // the product fits uint32_t.
  if (!ParseInteger(digits, 0, 86400000 / scale, &v)) return false;
  *ms = static_cast<uint32_t>(v * scale);
  return true;
}

class Parser {
 public:
  Parser(const std::string &file, TagList *list, std::vector<Diagnostic> *errors)
      : file_(file), list_(list), errors_(errors) {}

  void Line(int number, const std::string &line) {
    line_ = number;
    std::vector<Token> tokens;
    std::string reason;
    if (!Tokenize(line, &tokens, &reason)) {
      Fail(reason);
      return;
    }
    if (tokens.empty()) return;
    const std::string kind = Lower(tokens[0].Key);
    auto g = Statements().find(kind);
    if (tokens[0].HasValue || g == Statements().end()) {
      Fail("unknown statement '" + tokens[0].Key + "' (expected board, port, unit or tag)");
      return;
    }
    if (tokens.size() < 2 || tokens[1].HasValue) {
      Fail(kind + " needs a name after the word " + kind);
      return;
    }
    const std::string name = tokens[1].Key;
    std::map<std::string, std::string> settings;
    std::set<std::string> flags;
    // Errors are gathered here and not returned at once, so one pass reports every bad setting of
    // the line.
    bool ok = true;
    for (size_t i = 2; i < tokens.size(); ++i) {
      const std::string key = Lower(tokens[i].Key);
      if (tokens[i].HasValue) {
        if (g->second.Settings.count(key) == 0) {
          ok = Fail("unknown setting '" + tokens[i].Key + "' for a " + kind);
        } else if (!settings.emplace(key, tokens[i].Value).second) {
          ok = Fail("'" + key + "' is given twice");
        }
      } else if (g->second.Flags.count(key) == 0) {
        ok = Fail(g->second.Settings.count(key) ? "'" + key + "' needs a value (" + key + "=...)"
                                                : "unknown word '" + tokens[i].Key + "' for a " + kind);
      } else {
        flags.insert(key);
      }
    }
    for (const std::string &required : g->second.Required) {
      if (settings.count(required) == 0) ok = Fail(kind + " '" + name + "' needs " + required + "=");
    }
    if (!ok) return;
    // Each statement in the grammar table needs its branch here; without one it would pass the
    // checks and then be ignored.
    if (kind == "board") Board(name);
    if (kind == "port") Port(name, settings);
    if (kind == "unit") Unit(name, settings);
    if (kind == "tag") Tag(name, settings, flags);
  }

  // References may point forward: they are resolved once every line is read.
  void Finish() {
    for (const PortDef &p : list_->Ports) {
      line_ = p.Line;
      if (!p.Board.empty()) {
        bool found = false;
        for (const BoardDef &b : list_->Boards) found = found || EqualNoCase(b.Name, p.Board);
        if (!found) Fail("board '" + p.Board + "' of port '" + p.Name + "' is not defined");
      } else if (list_->Boards.empty()) {
        Fail("port '" + p.Name + "' has no board: define one with 'board NAME'");
      }
    }
    // A port without board= (or with an empty one) belongs to the first board. This runs after the
    // check above, which relies on the field still being empty.
    for (PortDef &p : list_->Ports) {
      if (p.Board.empty() && !list_->Boards.empty()) p.Board = list_->Boards[0].Name;
    }
    for (const UnitDef &u : list_->Units) {
      line_ = u.Line;
      if (list_->FindPort(u.Port) < 0) Fail("port '" + u.Port + "' of unit '" + u.Name + "' is not defined");
    }
    for (const TagDef &t : list_->Tags) {
      line_ = t.Line;
      if (list_->FindUnit(t.Unit) < 0) Fail("unit '" + t.Unit + "' of tag '" + t.Name + "' is not defined");
    }
    // An empty list is an error of the whole file, so it is reported without a line.
    line_ = 0;
    if (list_->Tags.empty()) Fail("no tag is defined");
  }

 private:
  // Always returns false, so callers can record the error and the outcome in one statement.
  bool Fail(const std::string &reason) {
    errors_->push_back({file_, line_, reason});
    return false;
  }

  template <typename T>
  bool Unique(const std::vector<T> &items, const std::string &kind, const std::string &name) {
    for (const T &item : items) {
      if (EqualNoCase(item.Name, name)) {
        return Fail(kind + " '" + name + "' is already defined on line " + std::to_string(item.Line));
      }
    }
    return true;
  }

  void Board(const std::string &name) {
    if (!Unique(list_->Boards, "board", name)) return;
    // A repeated name was already reported by Unique; this catches a second board with a different
    // name.
    if (!list_->Boards.empty()) {
      Fail("board '" + name + "': the driver takes one board only ('" + list_->Boards[0].Name +
           "' is defined on line " + std::to_string(list_->Boards[0].Line) + ")");
      return;
    }
    list_->Boards.push_back({name, line_});
  }

  // The map is not const because operator[] inserts an empty text for a missing key; Finish reads
  // that empty board as "use the default".
  void Port(const std::string &name, std::map<std::string, std::string> &s) {
    if (!Unique(list_->Ports, "port", name)) return;
    if (name.size() > kMaxPortName) {
      Fail("port name '" + name + "' is longer than " + std::to_string(kMaxPortName) + " characters");
      return;
    }
    list_->Ports.push_back({name, s["board"], s["options"], line_});
  }

  void Unit(const std::string &name, std::map<std::string, std::string> &s) {
    if (!Unique(list_->Units, "unit", name)) return;
    if (s["address"].empty()) {
      Fail("unit '" + name + "' needs an address (its ADS port, for example 851)");
      return;
    }
    const std::string &address = s["address"];
    // At most five characters, all digits, must be established before stol runs, as it throws on
    // text without a number or out of range. "99999" gets that far and is then refused.
    bool digits = address.size() <= 5;
    for (char c : address) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stol(address) > 65535) {
      Fail("unit '" + name +
           "': address must be its ADS port, a number from 0 to 65535 (digits only), not '" + address + "'");
      return;
    }
    list_->Units.push_back({name, s["port"], address, line_});
  }

  // The bounds are inclusive. On failure the error is recorded and *value keeps its old content,
  // so callers must not use it.
  bool Number(std::map<std::string, std::string> &s, const std::string &key, int64_t min, int64_t max,
              int64_t *value, const std::string &what) {
    if (ParseInteger(s[key], min, max, value)) return true;
    return Fail(key + " must be " + what + ", not '" + s[key] + "'");
  }

  void Tag(const std::string &name, std::map<std::string, std::string> &s,
           const std::set<std::string> &flags) {
    if (!Unique(list_->Tags, "tag", name)) return;
    TagDef t;
    t.Name = name;
    t.Unit = s["unit"];
    t.Line = line_;
    t.Read = flags.count("read") != 0;
    t.Write = flags.count("write") != 0;
    bool ok = true;
    int64_t v = 0;
    if (Number(s, "type", INT32_MIN, INT32_MAX, &v, "a number")) {
      t.UnitType = static_cast<int32_t>(v);
      if ((v < 0 || v > 11) && !IsDeviceType(t.UnitType)) {
        ok = Fail("type " + s["type"] + " does not exist: use 0 to 11, 0x10000000 (device version) or " +
                  "0x11000000 (device name)");
      }
    } else {
      ok = false;
    }
    if (Number(s, "address", 0, INT32_MAX, &v, "a number from 0")) {
      t.Address = static_cast<int32_t>(v);
    } else {
      ok = false;
    }
    const bool text = IsTextUnitType(t.UnitType) || IsDeviceType(t.UnitType);
    // A float's width follows from its raw type.
    const std::string rawWord = s.count("raw") ? Lower(s["raw"]) : "";
    const int floatWidth = rawWord == "real" ? 32 : rawWord == "lreal" ? 64 : 0;
    if (floatWidth != 0 && s.count("width") == 0) s["width"] = std::to_string(floatWidth);
    if (floatWidth != 0 && s["width"] != std::to_string(floatWidth)) {
      ok = Fail("raw=" + rawWord + " is a " + std::to_string(floatWidth) +
                "-bit float: leave width= out or set " + std::to_string(floatWidth) + ", not " + s["width"]);
    }
    if (floatWidth != 0 && text) ok = Fail("raw=" + rawWord + " does not suit the text type " + s["type"]);
    if (s.count("width") == 0 && !text) {
      ok = Fail("tag '" + name + "' needs width= (bits of one element: 1, 8, 16, 32, ...)");
    }
    t.BitWidth = 8;
    if (s.count("width")) {
      if (Number(s, "width", 1, 64, &v, "1 to 64")) {
        t.BitWidth = static_cast<int16_t>(v);
      } else {
        ok = false;
      }
    }
    if (s.count("count")) {
      if (Number(s, "count", 1, 2048, &v, "1 to 2048")) {
        t.Count = static_cast<int16_t>(v);
      } else {
        ok = false;
      }
    }
    t.RawType = text ? kRawText : kRawUnsigned;
    if (s.count("raw")) {
      const std::string raw = Lower(s["raw"]);
      if (raw == "signed") {
        t.RawType = kRawSigned;
      } else if (raw == "unsigned") {
        t.RawType = kRawUnsigned;
      } else if (raw == "text") {
        t.RawType = kRawText;
      } else if (raw == "real") {
        t.RawType = kRawReal;
      } else if (raw == "lreal") {
        t.RawType = kRawLReal;
      } else if (Number(s, "raw", -128, 127, &v,
                        "a number from -128 to 127, signed, unsigned, real, lreal or text")) {
        t.RawType = static_cast<int8_t>(v);
      } else {
        ok = false;
      }
    }
    if (s.count("period")) {
      if (!ParsePeriod(s["period"], &t.PeriodMs)) {
        ok = Fail("period must be a time such as 500ms or 2s, not '" + s["period"] + "'");
      } else if (t.PeriodMs < kMinPeriodMs) {
        ok = Fail("period must be at least " + std::to_string(kMinPeriodMs) + "ms");
      } else if (!t.Read) {
        ok = Fail("period is given but tag '" + name + "' is not read (add the word read)");
      }
    }
    if (!t.Read && !t.Write) ok = Fail("tag '" + name + "' needs the word read, write or both");
    if (!ok) return;
    const int64_t bits = static_cast<int64_t>(t.Count) * t.BitWidth;
    const int64_t bytes = (bits + 7) / 8;
    if (!IsDeviceType(t.UnitType) && bytes > kMaxTagBytes) {
      Fail("tag '" + name + "' is " + std::to_string(bytes) + " bytes; a request holds at most " +
           std::to_string(kMaxTagBytes));
      return;
    }
    if (t.Write && IsDeviceType(t.UnitType)) {
      Fail("tag '" + name + "' names the device's version or name, which cannot be written");
      return;
    }
    if (t.Write && bits > 1 && bits % 8 != 0) {
      Fail("tag '" + name + "' cannot be written: a write is one bit or whole bytes, not " +
           std::to_string(bits) + " bits");
      return;
    }
    list_->Tags.push_back(t);
  }

  std::string file_;
  TagList *list_;
  std::vector<Diagnostic> *errors_;
  int line_ = 0;
};

}  // namespace

bool ParseTagList(const std::string &text, const std::string &fileName, TagList *list,
                  std::vector<Diagnostic> *errors) {
  *list = TagList();
  // The caller's list may already hold errors, so success means that this call added none.
  const size_t before = errors->size();
  Parser parser(fileName, list, errors);
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // getline removes only the newline; files with Windows line ends keep a '\r' because they are
    // read in binary mode.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    parser.Line(number, line);
  }
  parser.Finish();
  return errors->size() == before;
}

// If the file cannot be read, *list is left as it was. After a parse error it holds the statements
// that were accepted.
bool LoadTagList(const std::string &path, TagList *list, std::vector<Diagnostic> *errors) {
  std::string text;
  std::string reason;
  if (!ReadTextFile(path, &text, &reason)) {
    errors->push_back({path, 0, "cannot read the tag list: " + reason});
    return false;
  }
  return ParseTagList(text, path, list, errors);
}

}  // namespace hostcli
