// Loads the probe library, then either unloads it ("unload") or exits with it
// still loaded ("exit"), the two ways a host ends with the driver.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  bool unload = std::strcmp(argv[2], "unload") == 0;
#ifdef _WIN32
  HMODULE library = LoadLibraryA(argv[1]);
  if (library == nullptr) return 1;
  if (unload) FreeLibrary(library);
#else
  void *library = dlopen(argv[1], RTLD_NOW);
  if (library == nullptr) return 1;
  if (unload) dlclose(library);
#endif
  return 0;
}
