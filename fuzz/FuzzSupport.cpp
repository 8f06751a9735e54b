/*
 * Brings the driver up once in a folder private to the process and gives the fuzz targets their
 * failure checks. StartDriverOnce writes a parameter file into the scratch folder, points the
 * driver at it and only then initialises the module. A check that does not hold ends in Fail,
 * which aborts.
 */
#include "FuzzSupport.h"

#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "CADSApp.h"
#include "HostServices.h"
#include "NVRegionControl.h"
#include "Platform.h"
#include "StandInHost.h"

namespace fuzzsupport {

namespace {

void NoMessageBox(const char *) {}

}  // namespace

// The process id in the name keeps fuzzers running side by side out of each other's files.
const std::string &ScratchFolder() {
  static const std::string folder = [] {
    char name[256];
    std::snprintf(name, sizeof name, "/tmp/orvante-fuzz-%ld", static_cast<long>(getpid()));
    platform::CreateFolder(name);
    return std::string(name);
  }();
  return folder;
}

bool WriteFile(const std::string &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// The static is initialised by the first call alone, so extraIni of a later call has no effect.
const std::string &StartDriverOnce(const std::string &extraIni) {
  static const std::string folder = [&] {
    const std::string dir = ScratchFolder();
    const std::string ini = dir + "/Nerovis.INI";
    const std::string text = "[NVEDIT]\nDATA=" + dir +
                             "\n[ORVANTE]\nTraceToLogFile=0\nIgnoreStartupErrors=1\nWatchTime=30000\n" +
                             extraIni;
    if (!WriteFile(ini, text.data(), text.size())) Fail("cannot write the parameter file");
    NVR_SetParameterFile(ini.c_str());
    platform::SetMessageBoxSink(NoMessageBox);
    // Static, so the module object outlives this initialiser and lasts until the process exits.
    static CADSApp app;
    app.InitInstance();
    HostCallback = standin::HostCallbackEntry;
    // The scratch folder goes when the process ends normally.
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(ScratchFolder(), error);
    });
    return dir;
  }();
  return folder;
}

void Fail(const char *what) {
  // The summary reaches the sanitizers' report descriptor also when the
  // fuzzer has closed the target's standard error.
  char summary[512];
  std::snprintf(summary, sizeof summary, "invariant broken: %s", what);
  std::fprintf(stderr, "\n*** %s\n", summary);
  std::fflush(stderr);
  __sanitizer_report_error_summary(summary);
  std::abort();
}

bool Terminated(const char *text, size_t size) {
  return std::memchr(text, 0, size) != nullptr;
}

// Volatile makes the store count as an effect, so the compiler cannot drop the summing loop and
// its reads.
volatile uint32_t TraceChecksum = 0;

void ORV_CDECL CheckedTraceSink(const char *text, const void *data, int32_t count) {
  Check(text != nullptr && std::strlen(text) <= 1023, "trace text longer than 1023 characters");
  Check(count >= 0, "negative trace byte count");
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  uint32_t sum = 0;
  // With count 0 nothing is read, so data may then be null.
  for (int32_t i = 0; i < count; ++i) sum += bytes[i];
  TraceChecksum = TraceChecksum + sum;
}

}  // namespace fuzzsupport
