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
// sections and keys (their lower-cased names with a hash, values as parts of
// the text) with a hash index of the first section of each name and the first
// key of each name in it, so a lookup is a probe or two without allocating
// (beyond the text handed back); the names asked for are kept trimmed and
// lower-cased by the address they came at (AskedNames), since the driver asks
// for the same few names again and again.
#if !defined(_WIN32)

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Config.h"
#include "NVRegionControl.h"

namespace {

// The byte classes of the reader, looked up in tables rather than compared:
// in the fuzz build every compare of a byte calls a coverage hook.
struct ByteClasses {
  unsigned char lower[256];  // ASCII letters lower-cased, other bytes as they are
  bool blank[256];           // space, tab, vertical tab, form feed and ^Z
  constexpr ByteClasses() : lower(), blank() {
    for (int c = 0; c < 256; ++c) {
      lower[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      blank[c] = c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0x1a;
    }
  }
};
constexpr ByteClasses kBytes;

unsigned char Lower(char c) {
  return kBytes.lower[static_cast<unsigned char>(c)];
}
bool Blank(char c) {
  return kBytes.blank[static_cast<unsigned char>(c)];
}

// A part of the text: [begin, end).
struct Part {
  const char *begin, *end;
  size_t size() const { return static_cast<size_t>(end - begin); }
  bool empty() const { return begin == end; }
};

Part Trim(Part p) {
  while (p.begin != p.end && Blank(*p.begin)) ++p.begin;
  while (p.end != p.begin && Blank(p.end[-1])) --p.end;
  return p;
}

// Names and values end at a NUL byte, as the C strings of the profile functions.
Part UpToNul(Part p) {
  if (const void *nul = std::memchr(p.begin, '\0', p.size())) p.end = static_cast<const char *>(nul);
  return p;
}

// The copy into a buffer of `size` characters (terminator included) that the
// profile functions make of a value: a pair of surrounding quotes is removed,
// and what does not fit is cut. The closing quote is removed from the copy as
// long as the text after the opening quote is at most `size` characters, so a
// quoted value that only just does not fit loses its last character.
Part ReadIntoBuffer(Part value, size_t size) {
  const bool quoted =
      value.size() >= 2 && (*value.begin == '"' || *value.begin == '\'') && value.end[-1] == *value.begin;
  Part body{value.begin + (quoted ? 1 : 0), value.end};
  Part copy{body.begin, body.begin + std::min(body.size(), size - 1)};
  if (quoted && size >= body.size()) --copy.end;
  return copy;
}

// A name: its lower-cased bytes in Table::lowered and their FNV-1a hash,
// compared before the bytes.
struct Name {
  uint32_t begin, size, hash;
};

// Writes the bytes lower-cased to `out` and returns their FNV-1a hash.
uint32_t LowerAndHash(Part in, char *out) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i != in.size(); ++i) {
    out[i] = static_cast<char>(Lower(in.begin[i]));
    h = (h ^ static_cast<unsigned char>(out[i])) * 16777619u;
  }
  return h;
}

// A section or key name asked for: trimmed, lower-cased and hashed.
struct AskedName {
  std::string given, lowered;
  uint32_t hash = 0;
  uint64_t serial = 0;  // tells this name from the others this entry held (0: none yet)
  // For a key: the answer of its last lookup, in the section asked for as
  // `lastSection` in the table of build `lastBuild` (a key and a section asked
  // for together again find it without a probe).
  uint64_t lastSection = 0, lastBuild = 0;
  const struct Key *lastKey = nullptr;

  bool Is(const char *names, const Name &n) const {
    return n.hash == hash && n.size == lowered.size() &&
           std::memcmp(names + n.begin, lowered.data(), n.size) == 0;
  }
};

// The names asked for, kept by the address they were passed at: the driver
// asks for the same few names over and over, and a name seen before at that
// address costs its length and one compare of its bytes instead of a pass of
// trimming, lower-casing and hashing.
class AskedNames {
 public:
  AskedName &Get(const char *name) {
    const size_t size = std::strlen(name);
    AskedName &a = names_[(reinterpret_cast<uintptr_t>(name) * 0x9e3779b97f4a7c15ull) >> (64 - kBits)];
    if (a.serial != 0 && a.given.size() == size && std::memcmp(a.given.data(), name, size) == 0) return a;
    a.serial = ++serials_;
    a.lastSection = 0;
    a.given.assign(name, size);
    const Part p = Trim({name, name + size});
    a.lowered.resize(p.size());
    a.hash = LowerAndHash(p, &a.lowered[0]);
    return a;
  }

 private:
  static constexpr unsigned kBits = 8;
  AskedName names_[1u << kBits];
  uint64_t serials_ = 0;
};

struct Key {
  Name name;
  uint32_t section;  // index in Table::sections
  bool hasValue;
  Part value;
};
struct Section {
  Name name;
  bool seen;  // false for a later section of a name already seen
};

constexpr uint32_t kFree = UINT32_MAX;

// Open addressing: a power of two of slots, at least twice the entries.
void ClearSlots(std::vector<uint32_t> *slots, size_t entries) {
  size_t size = 8;
  while (size < 2 * entries) size *= 2;
  slots->assign(size, kFree);
}

uint32_t KeySlotHash(uint32_t section, uint32_t keyHash) {
  return keyHash ^ (section * 0x9e3779b9u);
}

// The sections and keys of a text, in text order (names and values are parts
// of the text), with an index of the first section of each name and of the
// first key of each name in such a section.
struct Table {
  std::string text;     // the text as read; Build must follow every change
  std::string lowered;  // at the places of the names in `text`, their bytes lower-cased
  std::vector<Section> sections;
  std::vector<Key> keys;
  std::vector<uint32_t> sectionSlots, keySlots;  // indices in sections and keys, kFree when free
  uint64_t build = 0;                            // counts the builds (the first is 1)

  Name MakeName(Part part) {
    part = UpToNul(part);
    const auto begin = static_cast<uint32_t>(part.begin - text.data());
    return {begin, static_cast<uint32_t>(part.size()), LowerAndHash(part, &lowered[begin])};
  }
  bool SameName(const Name &a, const Name &b) const {
    return a.hash == b.hash && a.size == b.size &&
           std::memcmp(&lowered[a.begin], &lowered[b.begin], a.size) == 0;
  }

  // Builds the table from `text`; `where` names the text in the warnings of a file.
  void Build(const char *where) {
    ++build;
    Parse(where);
    ClearSlots(&sectionSlots, sections.size());
    const auto sectionMask = static_cast<uint32_t>(sectionSlots.size() - 1);
    for (uint32_t i = 0; i < sections.size(); ++i) {
      Section &s = sections[i];
      for (uint32_t slot = s.name.hash & sectionMask;; slot = (slot + 1) & sectionMask) {
        const uint32_t other = sectionSlots[slot];
        if (other == kFree) {
          sectionSlots[slot] = i;
          s.seen = true;
          break;
        }
        if (SameName(sections[other].name, s.name)) break;
      }
    }
    ClearSlots(&keySlots, keys.size());
    const auto keyMask = static_cast<uint32_t>(keySlots.size() - 1);
    for (uint32_t i = 0; i < keys.size(); ++i) {
      const Key &k = keys[i];
      if (!sections[k.section].seen) continue;
      for (uint32_t slot = KeySlotHash(k.section, k.name.hash) & keyMask;; slot = (slot + 1) & keyMask) {
        const uint32_t other = keySlots[slot];
        if (other == kFree) {
          keySlots[slot] = i;
          break;
        }
        const Key &o = keys[other];
        if (o.section == k.section && SameName(o.name, k.name)) break;
      }
    }
  }

  // The lines of `text` into `sections` and `keys`.
  void Parse(const char *where) {
    sections.clear();
    keys.clear();
    lowered.resize(text.size());
    const char *p = text.data(), *const end = p + text.size();
    sections.push_back({MakeName({p, p}), false});
    if (text.size() >= 2 && ((p[0] == '\xff' && p[1] == '\xfe') || (p[0] == '\xfe' && p[1] == '\xff')))
      return;
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) p += 3;
    // A line ends at the nearer of the next LF and the next CR; each is
    // looked for again only when passed, so the text is read once.
    const char *lf = nullptr, *cr = nullptr;  // the next from p on (end: none); nullptr: not looked for
    const auto next = [&](const char *from, char c) {
      const void *found = std::memchr(from, c, static_cast<size_t>(end - from));
      return found != nullptr ? static_cast<const char *>(found) : end;
    };
    unsigned lineNumber = 0, brokenHeaders = 0, firstBroken = 0;
    while (p != end) {
      if (lf == nullptr || lf < p) lf = next(p, '\n');
      if (cr == nullptr || cr < p) cr = next(p, '\r');
      const char *lineEnd = std::min(lf, cr);
      ++lineNumber;
      if (!ReadLine(Trim({p, lineEnd})) && brokenHeaders++ == 0) firstBroken = lineNumber;
      p = lineEnd == end ? end : lineEnd + 1;
    }
    if (brokenHeaders != 0 && where != nullptr) {
      std::fprintf(stderr,
                   "NVRegion: %s: %u lines begin with '[' but have no ']' (the first is line %u); "
                   "they are read as keys without value\n",
                   where, brokenHeaders, firstBroken);
    }
  }

  // One trimmed line; false for a '[' without ']' (read as a key).
  bool ReadLine(Part line) {
    if (line.empty()) return true;
    if (*line.begin == '[') {
      const char *close = line.end - 1;
      while (close != line.begin && *close != ']') --close;
      if (close != line.begin) {
        sections.push_back({MakeName(Trim({line.begin + 1, close})), false});
        return true;
      }
    }
    Key key{};
    key.section = static_cast<uint32_t>(sections.size() - 1);
    const void *equals = std::memchr(line.begin, '=', line.size());
    if (equals == nullptr) {
      key.name = MakeName(line);
    } else {
      const char *e = static_cast<const char *>(equals);
      key.name = MakeName(Trim({line.begin, e}));
      key.hasValue = true;
      key.value = UpToNul(Trim({e + 1, line.end}));
    }
    keys.push_back(key);
    return *line.begin != '[';
  }

  // The key of the first section named `section`; nullptr when there is none.
  const Key *Find(AskedNames *asked, const char *section, const char *key) const {
    const AskedName &s = asked->Get(section);  // used up before the key is asked for (it may take its place)
    const auto sectionMask = static_cast<uint32_t>(sectionSlots.size() - 1);
    uint32_t found = kFree;
    for (uint32_t slot = s.hash & sectionMask; sectionSlots[slot] != kFree; slot = (slot + 1) & sectionMask) {
      if (s.Is(lowered.data(), sections[sectionSlots[slot]].name)) {
        found = sectionSlots[slot];
        break;
      }
    }
    if (found == kFree) return nullptr;
    const uint64_t sectionSerial = s.serial;
    AskedName &k = asked->Get(key);
    if (k.lastSection == sectionSerial && k.lastBuild == build) return k.lastKey;
    k.lastSection = sectionSerial;
    k.lastBuild = build;
    k.lastKey = nullptr;
    const auto keyMask = static_cast<uint32_t>(keySlots.size() - 1);
    for (uint32_t slot = KeySlotHash(found, k.hash) & keyMask; keySlots[slot] != kFree;
         slot = (slot + 1) & keyMask) {
      const Key &candidate = keys[keySlots[slot]];
      if (candidate.section == found && k.Is(lowered.data(), candidate.name)) return k.lastKey = &candidate;
    }
    return nullptr;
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
  AskedNames asked;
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
  if (deflt == nullptr) return {};
  Part d{deflt, deflt + std::strlen(deflt)};
  while (d.size() > 1 && d.end[-1] == ' ') --d.end;
  d = ReadIntoBuffer(d, SIZE_MAX);
  return {d.begin, d.size()};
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
  const Key *k = f.table.Find(&f.asked, section, key);
  if (k == nullptr || !k->hasValue) return nvregion::KeepForCaller(AsDefault(deflt));
  const Part value = ReadIntoBuffer(k->value, SIZE_MAX);
  return nvregion::KeepForCaller({value.begin, value.size()});
}

NVR_API int32_t ORV_CDECL GetConfigInt(const char *section, const char *key, int32_t deflt) {
  if (section == nullptr || key == nullptr) return deflt;
  ParameterFile &f = File();
  std::lock_guard<std::mutex> hold(f.lock);
  Refresh(f);
  const Key *k = f.table.Find(&f.asked, section, key);
  if (k == nullptr || !k->hasValue) return deflt;
  // The profile function reads the value into a buffer of 30 characters.
  const Part value = ReadIntoBuffer(k->value, 30);
  return value.empty() ? deflt : nvregion::ParseProfileInt({value.begin, value.size()});
}

#endif
