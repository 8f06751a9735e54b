// Load and unload hooks of the shared library. This file goes into the shared
// library only, never into test programs.
//
// The driver's static registrar calls SetModuleHooks while the library's
// static constructors run, i.e. during the load: the start hook runs right
// away. The stop hook runs from a destructor function at unload; functions
// in .fini_array run before the library's own static objects are destroyed
// on dlclose.
#include "Platform.h"

namespace platform {
namespace {
ModuleHook g_stop = nullptr;
}  // namespace

void SetModuleHooks(ModuleHook start, ModuleHook stop) {
  g_stop = stop;
  if (start != nullptr) start();
}

}  // namespace platform

__attribute__((destructor)) static void RunModuleStop() {
  platform::ModuleHook stop = platform::g_stop;
  platform::g_stop = nullptr;
  if (stop != nullptr) stop();
}
