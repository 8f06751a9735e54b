// The parameter file (a Windows INI file) read with Boost.PropertyTree's INI
// parser into a case-insensitive tree: sections and keys match regardless of
// case, values are trimmed and a pair of surrounding double quotes is removed,
// as the Windows profile functions do. The file is read again when another
// file is set or its modification time or size changed. Instead of a file, a
// text in memory may be set (NVR_SetParameterText): it is parsed once, with the
// same rules, and no file is looked at until a file is set again.
#if !defined(_WIN32)

#include <sys/stat.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Config.h"
#include "NVRegionControl.h"

namespace {

struct ParameterFile {
  std::mutex lock;
  std::string path;
  bool fromText = false;  // the parameters come from `text`, not from a file
  std::string text;
  bool loaded = false;
  struct timespec mtime {};
  off_t size = -1;
  boost::property_tree::iptree tree;
};

ParameterFile &File() {
  static ParameterFile *file = new ParameterFile;
  return *file;
}

// The Windows profile functions skip lines they cannot read, take the first of
// two equal keys and see only the first of two sections of the same name; the
// parser refuses all three. Each line it refuses is set aside (a repeated
// section is renamed, and dropped afterwards) and the text parsed again.
void ParseLikeWindows(const std::string &path, std::vector<std::string> lines,
                      boost::property_tree::iptree *tree) {
  std::vector<std::string> repeated;  // placeholder names of repeated sections
  for (size_t attempt = 0; attempt <= lines.size(); ++attempt) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    std::istringstream stream(text);
    try {
      tree->clear();
      boost::property_tree::read_ini(stream, *tree);
      break;
    } catch (const boost::property_tree::ini_parser_error &e) {
      tree->clear();
      if (e.line() == 0 || e.line() > lines.size()) return;
      std::string &line = lines[e.line() - 1];
      if (e.message() == "duplicate section name") {
        repeated.push_back("\x01" + std::to_string(repeated.size()));
        line = "[" + repeated.back() + "]";
      } else {
        std::fprintf(stderr, "NVRegion: %s line %lu skipped (%s): %s\n", path.c_str(), e.line(),
                     e.message().c_str(), line.c_str());
        line.clear();
      }
    } catch (const std::exception &e) {
      tree->clear();
      std::fprintf(stderr, "NVRegion: %s not readable: %s\n", path.c_str(), e.what());
      return;
    }
  }
  for (const std::string &placeholder : repeated) tree->erase(placeholder);
}

// Reads the file again when it changed since the last read. A missing file is
// an empty configuration; lines skipped are reported on standard error.
void Refresh(ParameterFile &f) {
  if (f.fromText) {
    if (f.loaded) return;
    f.loaded = true;
    std::vector<std::string> lines;
    std::istringstream in(f.text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ParseLikeWindows("(parameter text)", lines, &f.tree);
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
  f.tree.clear();
  if (!exists) return;
  std::vector<std::string> lines;
  std::ifstream in(f.path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ParseLikeWindows(f.path, lines, &f.tree);
}

bool Lookup(const char *section, const char *key, std::string *value) {
  if (section == nullptr || key == nullptr) return false;
  ParameterFile &f = File();
  std::lock_guard<std::mutex> hold(f.lock);
  Refresh(f);
  auto s = f.tree.find(section);
  if (s == f.tree.not_found()) return false;
  auto k = s->second.find(key);
  if (k == s->second.not_found()) return false;
  *value = k->second.data();
  if (value->size() >= 2 && value->front() == '"' && value->back() == '"') {
    *value = value->substr(1, value->size() - 2);
  }
  return true;
}

}  // namespace

NVR_API void ORV_CDECL NVR_SetParameterFile(const char *path) {
  ParameterFile &f = File();
  std::lock_guard<std::mutex> hold(f.lock);
  f.path = path != nullptr ? path : "";
  f.fromText = false;
  f.text.clear();
  f.loaded = false;
}

NVR_API void ORV_CDECL NVR_SetParameterText(const char *text, uint32_t size) {
  ParameterFile &f = File();
  std::lock_guard<std::mutex> hold(f.lock);
  f.path.clear();
  f.fromText = true;
  f.text.assign(text != nullptr ? text : "", text != nullptr ? size : 0);
  f.loaded = false;
  f.tree.clear();
}

NVR_API const char *ORV_CDECL NVR_GetParameterFile() {
  ParameterFile &f = File();
  std::lock_guard<std::mutex> hold(f.lock);
  return nvregion::KeepForCaller(f.path);
}

NVR_API const char *ORV_CDECL GetConfigString(const char *section, const char *key, const char *deflt) {
  std::string value;
  if (!Lookup(section, key, &value)) value = deflt != nullptr ? deflt : "";
  return nvregion::KeepForCaller(value);
}

NVR_API int32_t ORV_CDECL GetConfigInt(const char *section, const char *key, int32_t deflt) {
  std::string value;
  if (!Lookup(section, key, &value) || value.empty()) return deflt;
  return nvregion::ParseProfileInt(value);
}

#endif
