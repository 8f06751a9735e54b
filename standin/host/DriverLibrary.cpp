// Loading a driver library by path and starting it the way the host does. The
// only file of the stand-in host that uses the operating system's loader.
#if defined(_WIN32)
// windows.h names its serial-port record DCB; keep that name for the host's request record.
#define DCB WIN32_SERIAL_DCB
#include <windows.h>
#undef DCB
#else
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>

#include "NVRegionControl.h"
#include "StandInHost.h"

namespace standin {
namespace {

// A directory does not count, and outside Windows only a regular file does; stat follows symbolic
// links, so a link to a library passes.
bool FileExists(const std::string &path) {
#if defined(_WIN32)
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
#else
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

void SetError(std::string *error, const std::string &text) {
  if (error != nullptr) *error = text;
}

}  // namespace

DriverLibrary::~DriverLibrary() {
  Unload();
}

// module_ and entry_ are set only at the very end, so every failure leaves the object unloaded.
// The library loaded before is gone by then too, and the new parameter file stays set.
bool DriverLibrary::Load(const std::string &path, const std::string &parameterFile, std::string *error) {
  Unload();
  // The driver reads its configuration while it loads.
  NVR_SetParameterFile(parameterFile.c_str());
  if (!FileExists(path)) {
    SetError(error, "driver library not found: " + path);
    return false;
  }
#if defined(_WIN32)
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    SetError(error, "cannot load " + path + ": Windows error " + std::to_string(GetLastError()));
    return false;
  }
  FARPROC entry = GetProcAddress(module, "Driver");
  if (entry == nullptr) {
    // module_ is not set yet, so Unload could not release this handle later.
    FreeLibrary(module);
    SetError(error, path + " has no export Driver");
    return false;
  }
  DriverEntryFn driver = nullptr;
  std::memcpy(&driver, &entry, sizeof driver);
#else
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call; RTLD_LOCAL keeps
  // the library's symbols from resolving those of libraries loaded afterwards.
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror may return null, which must not reach the string concatenation.
    const char *why = dlerror();
    SetError(error, "cannot load " + path + ": " + (why != nullptr ? why : "unknown error"));
    return false;
  }
  void *entry = dlsym(module, "Driver");
  if (entry == nullptr) {
    dlclose(module);
    SetError(error, path + " has no export Driver");
    return false;
  }
  DriverEntryFn driver = nullptr;
  // Copying the bits avoids a cast from an object pointer to a function pointer.
  std::memcpy(&driver, &entry, sizeof driver);
#endif
  module_ = module;
  entry_ = driver;
  return true;
}

// Repeated calls do nothing, as module_ is null after the first. A pointer obtained from Entry()
// must not be called after this.
void DriverLibrary::Unload() {
  if (module_ == nullptr) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(module_));
#else
  dlclose(module_);
#endif
  module_ = nullptr;
  entry_ = nullptr;
}

std::string DefaultDriverFileName() {
#if defined(_WIN32)
  return "ORVANTE.dll";
#else
  return "libORVANTE.so";
#endif
}

std::string ExecutableFolder() {
#if defined(_WIN32)
  char buffer[MAX_PATH * 2];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // A result equal to the buffer size means the path was cut, and 0 means failure; both give an
  // empty path.
  std::string path(buffer, n < sizeof buffer ? n : 0);
  const char separator = '\\';
#else
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no terminator and cuts silently, so the length is passed on and a completely
  // filled buffer counts as cut.
  std::string path(buffer, n > 0 && static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : 0);
  const char separator = '/';
#endif
  size_t cut = path.find_last_of(separator);
  // The separator is kept: "/opt/build/tests" gives "/opt/build/". An unknown path gives an empty
  // string.
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

void SendInitialise(DriverEntryFn driver) {
  if (driver == nullptr) return;
  // Command 0's data area: the callback's address, then 4 bytes the driver does not use.
  unsigned char data[sizeof(HostCallbackFn) + 4] = {};
  HostCallbackFn callback = &HostCallbackEntry;
  std::memcpy(data, &callback, sizeof callback);
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.Cmd = 0;
  // 12 bytes with 8-byte pointers, 8 with 4-byte ones.
  dcb.DataLength = static_cast<int16_t>(sizeof data);
  dcb.DataArea = data;
  // The record and its data area live on this stack frame, so their addresses are valid only
  // during the call.
  driver(&dcb);
}

}  // namespace standin
