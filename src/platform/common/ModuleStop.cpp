// Whether the module's stop hook runs at process end with the other threads
// already gone (set by the Windows unload hook; never on POSIX).
#include "Platform.h"
#include "PlatformInternal.h"

namespace platform {
namespace internal {
bool StopsWithProcess = false;
}  // namespace internal

bool ModuleStopsWithProcess() {
  return internal::StopsWithProcess;
}

}  // namespace platform
