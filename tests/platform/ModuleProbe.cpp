// A tiny shared library with the platform's load and unload hooks, for the
// module hook test: it records its start, its stop and the destruction of its
// static application object, in that order, to the file named by
// ORVANTE_MODULE_PROBE_LOG.
#include <cstdio>
#include <cstdlib>

#include "Platform.h"

namespace {

void Record(const char *event) {
  const char *path = std::getenv("ORVANTE_MODULE_PROBE_LOG");
  if (path == nullptr) return;
  if (std::FILE *log = std::fopen(path, "ab")) {
    std::fprintf(log, "%s\n", event);
    std::fclose(log);
  }
}

struct ProbeApp {
  bool alive = true;
  ~ProbeApp() {
    alive = false;
    Record("destroyed");
  }
};

ProbeApp theApp;

void Start() {
  Record(theApp.alive ? "start" : "start after destruction");
}
void Stop() {
  Record(theApp.alive ? "stop" : "stop after destruction");
}

struct Registrar {
  Registrar() { platform::SetModuleHooks(Start, Stop); }
} registrar;

}  // namespace
