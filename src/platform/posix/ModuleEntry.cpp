// Load and unload hooks of the shared library. This file goes into the shared
// library only, never into test programs.
//
// The driver's static registrar calls SetModuleHooks while the library's
// static constructors run, i.e. during the load: the start hook runs right
// away. The stop hook must run before the library's static objects (the
// application object among them) are destroyed, both on dlclose and when the
// process exits with the library still loaded. An atexit handler registered
// here, after those objects were constructed, runs before their destructors
// in both cases (the handlers run last-in, first-out, and a library's
// handlers run on its dlclose). The destructor function is the fallback for a
// failed registration; the stop hook runs once either way.
#include <cstdlib>

#include "Platform.h"

namespace platform {
namespace {

ModuleHook g_stop = nullptr;

void RunModuleStop() {
  ModuleHook stop = g_stop;
  g_stop = nullptr;
  if (stop != nullptr) stop();
}

}  // namespace

void SetModuleHooks(ModuleHook start, ModuleHook stop) {
  g_stop = stop;
  std::atexit(RunModuleStop);
  if (start != nullptr) start();
}

}  // namespace platform

__attribute__((destructor)) static void RunModuleStopAtUnload() {
  platform::RunModuleStop();
}
