// The module's application object and the driver-wide settings it reads at load.
#pragma once

#include <cstdint>

#include "ClassLibrary.h"

class CADSApp : public CWinApp {
 public:
  CADSApp() : CWinApp(nullptr) {}
  ~CADSApp() override;
  bool InitInstance() override;
  int ExitInstance() override;
};

// The one instance; its InitInstance/ExitInstance run at module load/unload.
extern CADSApp theApp;

// Driver-wide settings, written by InitInstance before any port exists.
extern char DataDirectory[1024];     // always ends in a backslash
extern int32_t IgnoreStartupErrors;  // 0 or 1
extern int32_t WatchTime;            // ms
