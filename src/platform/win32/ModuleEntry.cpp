// Load and unload hooks of the DLL. This file goes into ORVANTE.dll only,
// never into test programs.
//
// The driver's static registrar calls SetModuleHooks from a static
// constructor; the mingw runtime runs static constructors before DllMain,
// so both hooks are stored by the time DLL_PROCESS_ATTACH arrives, and
// DLL_PROCESS_DETACH comes before static objects are destroyed.
#include <windows.h>

#include "Platform.h"
#include "common/PlatformInternal.h"

namespace platform {
namespace {
ModuleHook g_start = nullptr;
ModuleHook g_stop = nullptr;
}  // namespace

void SetModuleHooks(ModuleHook start, ModuleHook stop) {
  g_start = start;
  g_stop = stop;
}

}  // namespace platform

// At DLL_PROCESS_DETACH a non-null third argument means the process is ending:
// the system has ended every other thread already.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH && platform::g_start != nullptr) platform::g_start();
  if (reason == DLL_PROCESS_DETACH && platform::g_stop != nullptr) {
    platform::internal::StopsWithProcess = reserved != nullptr;
    platform::g_stop();
  }
  return TRUE;
}
