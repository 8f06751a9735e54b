// The application object's start and stop: the driver-wide settings, the trace
// log and the sockets library.
#include "CADSApp.h"

#include <cstdio>
#include <cstring>

#include "CloseChannel.h"
#include "Driver.h"
#include "HostAbi.h"
#include "OrvanteVersion.h"
#include "Parameters.h"
#include "Platform.h"
#include "Trace.h"

char DataDirectory[1024] = "\\";
int32_t IgnoreStartupErrors = 0;
int32_t WatchTime = 30000;

namespace {

// DATA of section NVEDIT, always ending in a backslash (a single backslash
// when the key is missing or empty). Longer values are cut.
void ReadDataDirectory() {
  const char *data = GetConfigString("NVEDIT", "DATA", "");
  if (data == nullptr) data = "";
  size_t length = std::strlen(data);
  if (length > sizeof DataDirectory - 2) length = sizeof DataDirectory - 2;
  std::memcpy(DataDirectory, data, length);
  if (length == 0 || DataDirectory[length - 1] != '\\') DataDirectory[length++] = '\\';
  DataDirectory[length] = '\0';
}

}  // namespace

CADSApp::~CADSApp() {}

bool CADSApp::InitInstance() {
  TraceStartup();
  ReadTraceSettings(nullptr);
  IgnoreStartupErrors = GetConfigInt(kDriverSection, "IgnoreStartupErrors", 0) != 0 ? 1 : 0;
  ReadDataDirectory();
  char folder[sizeof DataDirectory + 16];
  std::snprintf(folder, sizeof folder, "%sORVANTE", DataDirectory);
  platform::CreateFolder(folder);  // an existing folder is fine
  WatchTime = GetConfigInt(kDriverSection, "WatchTime", DriverInfo.DefaultWatchTime);
  platform::SocketsStartup();
  Trace(nullptr, kTraceStartStop, nullptr, 0, "InitInstance (driver startup), version %s", ORVANTE_VERSION);
  return CWinApp::InitInstance();
}

namespace {
// How long an unload waits for the threads of each port still open.
constexpr uint32_t kUnloadWaitMs = 10000;
}  // namespace

int CADSApp::ExitInstance() {
  // Ports the host left open are closed first, so that none of their threads
  // still runs (and traces) once the module's state is gone. At process end on
  // Windows those threads have been ended already and cannot be waited for;
  // what they used is simply left in place.
  // The threads that finished those closes (and any close under way) are
  // waited for too: none may run library code once the library is gone.
  if (!platform::ModuleStopsWithProcess()) {
    CloseAllPorts(kUnloadWaitMs);
    platform::WaitForStartedThreads(kUnloadWaitMs);
  }
  Trace(nullptr, kTraceStartStop, nullptr, 0, "ExitInstance (driver was shutdown)");
  TraceShutdown();
  platform::SocketsCleanup();
  return CWinApp::ExitInstance();
}
