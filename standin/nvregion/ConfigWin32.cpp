// The parameter file read through the Windows profile functions. The path is
// made absolute when it is set, since the profile functions look for a bare
// file name in the Windows folder.
#if defined(_WIN32)

// windows.h names its serial-port record DCB; keep that name for the host's request record.
#define DCB WIN32_SERIAL_DCB
#include <windows.h>
#undef DCB

#include <mutex>
#include <string>
#include <vector>

#include "Config.h"
#include "NVRegionControl.h"

namespace {

struct ParameterFile {
  std::mutex lock;
  std::string path;
};

ParameterFile &File() {
  static ParameterFile *file = new ParameterFile;
  return *file;
}

std::string CurrentPath() {
  ParameterFile &f = File();
  std::lock_guard<std::mutex> hold(f.lock);
  return f.path;
}

}  // namespace

NVR_API void ORV_CDECL NVR_SetParameterFile(const char *path) {
  std::string full = path != nullptr ? path : "";
  if (!full.empty()) {
    char buffer[MAX_PATH * 2];
    DWORD n = GetFullPathNameA(full.c_str(), sizeof buffer, buffer, nullptr);
    if (n > 0 && n < sizeof buffer) full.assign(buffer, n);
  }
  ParameterFile &f = File();
  std::lock_guard<std::mutex> hold(f.lock);
  f.path = full;
}

NVR_API const char *ORV_CDECL NVR_GetParameterFile() {
  return nvregion::KeepForCaller(CurrentPath());
}

NVR_API const char *ORV_CDECL GetConfigString(const char *section, const char *key, const char *deflt) {
  const char *fallback = deflt != nullptr ? deflt : "";
  std::string path = CurrentPath();
  // A null section or key would ask the profile function for a list of names.
  if (section == nullptr || key == nullptr || path.empty()) return nvregion::KeepForCaller(fallback);
  // The function cuts the value to the buffer (returning size - 1): grow until
  // it fits. A quoted value whose text after the opening quote just fills the
  // buffer comes back one character short (size - 2, the closing quote
  // removed from the cut copy), so only a length below size - 2 is whole.
  std::vector<char> buffer(2048);
  for (;;) {
    DWORD n = GetPrivateProfileStringA(section, key, fallback, buffer.data(),
                                       static_cast<DWORD>(buffer.size()), path.c_str());
    if (n + 2 < buffer.size() || buffer.size() >= (1u << 20)) {
      return nvregion::KeepForCaller(std::string(buffer.data(), n));
    }
    buffer.resize(buffer.size() * 4);
  }
}

NVR_API int32_t ORV_CDECL GetConfigInt(const char *section, const char *key, int32_t deflt) {
  std::string path = CurrentPath();
  if (section == nullptr || key == nullptr || path.empty()) return deflt;
  return static_cast<int32_t>(GetPrivateProfileIntA(section, key, deflt, path.c_str()));
}

#endif
