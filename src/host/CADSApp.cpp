// The application object's start and stop: the driver-wide settings, the trace
// log and the sockets library.
#include "CADSApp.h"

#include <cstdio>
#include <cstring>

#include "Driver.h"
#include "HostAbi.h"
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
  Trace(nullptr, kTraceStartStop, nullptr, 0, "InitInstance (driver startup)");
  return CWinApp::InitInstance();
}

int CADSApp::ExitInstance() {
  Trace(nullptr, kTraceStartStop, nullptr, 0, "ExitInstance (driver was shutdown)");
  CloseTraceFile();
  TraceShutdown();
  platform::SocketsCleanup();
  return CWinApp::ExitInstance();
}
