// The parameter file (a Windows INI file) read with Boost.PropertyTree's INI
// parser into a case-insensitive tree: sections and keys match regardless of
// case, values are trimmed and a pair of surrounding double quotes is removed,
// as the Windows profile functions do. The file is read again when another
// file is set or its modification time or size changed.
#if !defined(_WIN32)

#include <sys/stat.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "Config.h"
#include "NVRegionControl.h"

namespace {

struct ParameterFile {
  std::mutex lock;
  std::string path;
  bool loaded = false;
  struct timespec mtime {};
  off_t size = -1;
  boost::property_tree::iptree tree;
};

ParameterFile &File() {
  static ParameterFile *file = new ParameterFile;
  return *file;
}

// Reads the file again when it changed since the last read. A missing file is
// an empty configuration; a malformed one is reported once per change on
// standard error and also reads as empty.
void Refresh(ParameterFile &f) {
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
  try {
    std::ifstream in(f.path, std::ios::binary);
    boost::property_tree::read_ini(in, f.tree);
  } catch (const std::exception &e) {
    f.tree.clear();
    std::fprintf(stderr, "NVRegion: parameter file %s not usable: %s\n", f.path.c_str(), e.what());
  }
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
  f.loaded = false;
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
