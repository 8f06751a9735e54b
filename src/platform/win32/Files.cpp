// Folders and files on Win32 (ANSI paths, as the host passes them).
#include <windows.h>

#include "Platform.h"
#include "PlatformInternal.h"

namespace platform {

bool CreateFolder(const char *path) {
  if (path == nullptr) return false;
  return CreateDirectoryA(path, nullptr) != 0;
}

// -1 also for a folder, as on POSIX.
int64_t FileSize(const char *path) {
  if (path == nullptr) return -1;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return -1;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -1;
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

namespace internal {

intptr_t OpenAppendFile(const char *path, int64_t *size) {
  // Others may read (and rotate) the file while it is open.
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file, &length)) {
    CloseHandle(file);
    return -1;
  }
  *size = static_cast<int64_t>(length.QuadPart);
  return reinterpret_cast<intptr_t>(file);
}

bool WriteWholeFile(intptr_t handle, const char *data, size_t length) {
  HANDLE file = reinterpret_cast<HANDLE>(handle);
  while (length > 0) {
    DWORD chunk = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    length -= written;
  }
  return true;
}

void CloseFile(intptr_t handle) {
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace internal
}  // namespace platform
