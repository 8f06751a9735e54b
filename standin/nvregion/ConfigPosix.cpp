// The parameter file (a Windows INI file) read the way the Windows profile
// functions read it (GetPrivateProfileString as the Windows build of this
// library calls it, checked under Wine), in one pass over the text:
//  - A line ends at CR or LF, so CR LF, LF and CR line ends all work and the
//    last line needs no line end. A text beginning with the UTF-8 byte order
//    mark is read after it; one beginning with FF FE or FE FF is UTF-16 to the
//    profile functions, which this reader does not read: it holds nothing.
//  - Blanks are space, tab, vertical tab, form feed and ^Z (1A). Each line is
//    trimmed of them; an empty line is skipped.
//  - A line that begins with '[' and has a ']' after it starts a section named
//    by what lies between the '[' and the last ']', trimmed; the rest of the
//    line is ignored. Lines before the first section belong to a section with
//    the empty name. Only the first of two sections with the same name is
//    seen: the keys of the later one are never found.
//  - Any other line is a key: up to the first '=' its name (trimmed), after it
//    the value (trimmed). A line without '=' (or a '[' with no ']') is a key
//    without a value: looking it up gives the default. A comment line (';')
//    is read the same way, so its key begins with ';' and no lookup of the
//    driver's names finds it. Of two equal keys in a section the first wins.
//  - Names match regardless of the case of ASCII letters (other bytes must be
//    equal). The section and key asked for are trimmed of blanks first; an
//    empty key name finds a key with an empty name ("=value").
//  - Names and values are C strings to the profile functions: a NUL byte in
//    the text ends the name or value it is in (after the trimming).
//  - A value that begins with ' or " and ends with the same character (at
//    least two characters) comes back without the two. An empty value is a
//    value: the empty text, not the default.
//  - The default comes back without trailing spaces (one space stays of a
//    default of only spaces) and without a pair of surrounding quotes.
//  - GetConfigInt reads the value through a buffer of 30 characters (see
//    ReadIntoBuffer), an empty one gives the default, and ParseProfileInt
//    reads the number.
// The file is read again when another file is set or its modification time or
// size changed. Instead of a file, a text in memory may be set
// (NVR_SetParameterText): it is read once, with the same rules, and no file is
// looked at until a file is set again. Each read builds a flat table of the
// sections and keys (offsets into the text, with a hash of the lower-cased
// name), so a lookup is a scan of integers without allocating.
#if !defined(_WIN32)

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Config.h"
#include "NVRegionControl.h"

namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a';
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view UpToNul(std::string_view s) {
  return s.substr(0, s.find('\0'));
}

// FNV-1a of the lower-cased name: compared before the names themselves.
uint32_t NameHash(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(Lower(c))) * 16777619u;
  return h;
}

bool SameName(std::string_view lowered, std::string_view asked) {
  if (lowered.size() != asked.size()) return false;
  for (size_t i = 0; i < asked.size(); ++i)
    if (lowered[i] != Lower(asked[i])) return false;
  return true;
}

// The copy into a buffer of `size` characters (terminator included) that the
// profile functions make of a value: a pair of surrounding quotes is removed,
// and what does not fit is cut. The closing quote is removed from the copy as
// long as the text after the opening quote is at most `size` characters, so a
// quoted value that only just does not fit loses its last character.
std::string_view ReadIntoBuffer(std::string_view value, size_t size) {
  const bool quoted =
      value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
  std::string_view body = quoted ? value.substr(1) : value;
  std::string_view copy = body.substr(0, size - 1);
  if (quoted && size >= body.size()) copy.remove_suffix(1);
  return copy;
}

struct Name {
  uint32_t begin, size, hash;
};
struct Key {
  Name name;
  uint32_t valueBegin, valueSize;
  bool hasValue;
};
struct Section {
  Name name;
  uint32_t firstKey, endKey;  // its keys in Table::keys
};

// The sections and keys of a text, in text order.
struct Table {
  std::string text;     // the text as read; values are parts of it
  std::string lowered;  // the same text with ASCII letters lower-cased; names are parts of it
  std::vector<Section> sections;
  std::vector<Key> keys;

  Name MakeName(std::string_view part) const {
    part = UpToNul(part);
    const auto begin = static_cast<uint32_t>(part.data() - text.data());
    return {begin, static_cast<uint32_t>(part.size()),
            NameHash(std::string_view(lowered).substr(begin, part.size()))};
  }
  std::string_view NameOf(const Name &n) const { return std::string_view(lowered).substr(n.begin, n.size); }

  // Builds the table from `text`; `where` names the text in the warnings of a file.
  void Build(const char *where) {
    sections.clear();
    keys.clear();
    lowered.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) lowered[i] = Lower(text[i]);
    std::string_view rest(text);
    if (rest.size() >= 2 &&
        ((rest[0] == '\xff' && rest[1] == '\xfe') || (rest[0] == '\xfe' && rest[1] == '\xff')))
      return;
    if (rest.substr(0, 3) == "\xef\xbb\xbf") rest.remove_prefix(3);
    sections.push_back({MakeName(rest.substr(0, 0)), 0, 0});
    unsigned lineNumber = 0, brokenHeaders = 0, firstBroken = 0;
    while (!rest.empty()) {
      const size_t end = rest.find_first_of("\r\n");
      const std::string_view raw = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      ++lineNumber;
      const std::string_view line = Trim(raw);
      if (line.empty()) continue;
      const size_t close = line.front() == '[' ? line.rfind(']') : 0;
      if (close != 0 && close != std::string_view::npos) {
        sections.back().endKey = static_cast<uint32_t>(keys.size());
        sections.push_back(
            {MakeName(Trim(line.substr(1, close - 1))), static_cast<uint32_t>(keys.size()), 0});
        continue;
      }
      if (line.front() == '[' && brokenHeaders++ == 0) firstBroken = lineNumber;
      const size_t equals = line.find('=');
      Key key{};
      key.name = MakeName(Trim(line.substr(0, equals)));
      if (equals != std::string_view::npos) {
        const std::string_view value = UpToNul(Trim(line.substr(equals + 1)));
        key.hasValue = true;
        key.valueBegin = static_cast<uint32_t>(value.data() - text.data());
        key.valueSize = static_cast<uint32_t>(value.size());
      }
      keys.push_back(key);
    }
    sections.back().endKey = static_cast<uint32_t>(keys.size());
    if (brokenHeaders != 0 && where != nullptr) {
      std::fprintf(stderr,
                   "NVRegion: %s: %u lines begin with '[' but have no ']' (the first is line %u); "
                   "they are read as keys without value\n",
                   where, brokenHeaders, firstBroken);
    }
  }

  // The key of the first section named `section`; nullptr when there is none.
  const Key *Find(std::string_view section, std::string_view key) const {
    section = Trim(section);
    key = Trim(key);
    const uint32_t sectionHash = NameHash(section);
    for (const Section &s : sections) {
      if (s.name.hash != sectionHash || !SameName(NameOf(s.name), section)) continue;
      const uint32_t keyHash = NameHash(key);
      for (uint32_t i = s.firstKey; i < s.endKey; ++i) {
        if (keys[i].name.hash == keyHash && SameName(NameOf(keys[i].name), key)) return &keys[i];
      }
      return nullptr;
    }
    return nullptr;
  }
  std::string_view ValueOf(const Key &k) const {
    return std::string_view(text).substr(k.valueBegin, k.valueSize);
  }
};

struct ParameterFile {
  std::mutex lock;
  std::string path;
  bool fromText = false;  // the parameters come from `table.text`, not from a file
  bool loaded = false;
  struct timespec mtime {};
  off_t size = -1;
  Table table;
};

ParameterFile &File() {
  static ParameterFile *file = new ParameterFile;
  return *file;
}

// Reads the file again when it changed since the last read. A missing file is
// an empty configuration.
void Refresh(ParameterFile &f) {
  if (f.fromText) {
    if (f.loaded) return;
    f.loaded = true;
    f.table.Build(nullptr);
    return;
  }
  struct stat st {};
  bool exists = !f.path.empty() && ::stat(f.path.c_str(), &st) == 0;
  off_t size = exists ? st.st_size : -1;
  struct timespec mtime = exists ? st.st_mtim : timespec{};
  if (f.loaded && size == f.size && mtime.tv_sec == f.mtime.tv_sec && mtime.tv_nsec == f.mtime.tv_nsec)
    return;
  f.loaded = true;
  f.size = size;
  f.mtime = mtime;
  f.table.text.clear();
  if (exists) {
    std::ifstream in(f.path, std::ios::binary);
    f.table.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  f.table.Build(f.path.c_str());
}

// The profile functions' handling of a default (see the top of this file).
std::string_view AsDefault(const char *deflt) {
  std::string_view d = deflt != nullptr ? deflt : "";
  while (d.size() > 1 && d.back() == ' ') d.remove_suffix(1);
  return ReadIntoBuffer(d, std::string_view::npos);
}

}  // namespace

NVR_API void ORV_CDECL NVR_SetParameterFile(const char *path) {
  ParameterFile &f = File();
  std::lock_guard<std::mutex> hold(f.lock);
  f.path = path != nullptr ? path : "";
  f.fromText = false;
  f.loaded = false;
}

NVR_API void ORV_CDECL NVR_SetParameterText(const char *text, uint32_t size) {
  ParameterFile &f = File();
  std::lock_guard<std::mutex> hold(f.lock);
  f.path.clear();
  f.fromText = true;
  f.table.text.assign(text != nullptr ? text : "", text != nullptr ? size : 0);
  f.loaded = false;
}

NVR_API const char *ORV_CDECL NVR_GetParameterFile() {
  ParameterFile &f = File();
  std::lock_guard<std::mutex> hold(f.lock);
  return nvregion::KeepForCaller(f.path);
}

NVR_API const char *ORV_CDECL GetConfigString(const char *section, const char *key, const char *deflt) {
  // As the Windows build: no lookup (and the default as given) for a null
  // section or key, or when no parameters are set.
  if (section == nullptr || key == nullptr) return nvregion::KeepForCaller(deflt != nullptr ? deflt : "");
  ParameterFile &f = File();
  std::lock_guard<std::mutex> hold(f.lock);
  if (!f.fromText && f.path.empty()) return nvregion::KeepForCaller(deflt != nullptr ? deflt : "");
  Refresh(f);
  const Key *k = f.table.Find(section, key);
  if (k == nullptr || !k->hasValue) return nvregion::KeepForCaller(AsDefault(deflt));
  return nvregion::KeepForCaller(ReadIntoBuffer(f.table.ValueOf(*k), std::string_view::npos));
}

NVR_API int32_t ORV_CDECL GetConfigInt(const char *section, const char *key, int32_t deflt) {
  if (section == nullptr || key == nullptr) return deflt;
  ParameterFile &f = File();
  std::lock_guard<std::mutex> hold(f.lock);
  Refresh(f);
  const Key *k = f.table.Find(section, key);
  if (k == nullptr || !k->hasValue) return deflt;
  // The profile function reads the value into a buffer of 30 characters.
  const std::string_view value = ReadIntoBuffer(f.table.ValueOf(*k), 30);
  return value.empty() ? deflt : nvregion::ParseProfileInt(value);
}

#endif
