// Pieces shared by the POSIX and Win32 implementations: each platform supplies
// the raw operations declared here, the common files build the rest on them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform.h"

namespace platform {
namespace internal {

// Opens (or creates) a file for appending; -1 when it cannot. *size receives
// the file's size at open.
intptr_t OpenAppendFile(const char *path, int64_t *size);
// Writes every byte; false when the file refused some.
bool WriteWholeFile(intptr_t handle, const char *data, size_t length);
void CloseFile(intptr_t handle);

// Set by the module's unload hook while the stop hook runs at process end
// (ModuleStopsWithProcess).
extern bool StopsWithProcess;

// Ends a pending connect that its caller gives up: the error becomes 10004
// (interrupted) and the socket blocks again.
void ConnectInterrupted(SocketHandle s);

// What ShowMessageBox does while no sink is set.
void DefaultMessageBox(const char *text);

}  // namespace internal
}  // namespace platform
