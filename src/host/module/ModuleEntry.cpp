// The shared library's application object: the module load and unload start and
// stop it through the platform's module hooks.
#include "CADSApp.h"
#include "Platform.h"

CADSApp theApp;

namespace {

// Nothing may escape into the loader.
void StartModule() {
  try {
    theApp.InitInstance();
  } catch (...) {
  }
}

void StopModule() {
  try {
    theApp.ExitInstance();
  } catch (...) {
  }
}

// Defined after theApp in this file, so theApp is constructed before the
// hooks are registered (POSIX runs the start hook at once).
struct ModuleRegistrar {
  ModuleRegistrar() { platform::SetModuleHooks(StartModule, StopModule); }
} registrar;

}  // namespace
