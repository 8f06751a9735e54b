// Folders and files on POSIX. Paths come with backslashes, as the host writes
// them; they are mapped to slashes here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Platform.h"
#include "PlatformInternal.h"

namespace platform {
namespace {

std::string MapPath(const char *path) {
  std::string mapped(path);
  for (char &c : mapped) {
    if (c == '\\') c = '/';
  }
  return mapped;
}

}  // namespace

bool CreateFolder(const char *path) {
  if (path == nullptr) return false;
  return mkdir(MapPath(path).c_str(), 0777) == 0;
}

// -1 also for a folder, which has no size of its own on every platform.
int64_t FileSize(const char *path) {
  if (path == nullptr) return -1;
  struct stat info;
  if (stat(MapPath(path).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return -1;
  return static_cast<int64_t>(info.st_size);
}

namespace internal {

intptr_t OpenAppendFile(const char *path, int64_t *size) {
  int fd = open(MapPath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return -1;
  }
  *size = static_cast<int64_t>(info.st_size);
  return fd;
}

bool WriteWholeFile(intptr_t handle, const char *data, size_t length) {
  while (length > 0) {
    ssize_t written = write(static_cast<int>(handle), data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

void CloseFile(intptr_t handle) {
  close(static_cast<int>(handle));
}

}  // namespace internal
}  // namespace platform
