// A trace file in a temporary data directory, with the host clock of the
// stand-in host and a host trace function that records what it receives.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "CADSApp.h"
#include "DriverTestSupport.h"
#include "HostServices.h"
#include "StandInHost.h"
#include "Trace.h"

struct HostTraceCall {
  std::string text;
  const void *data;
  int32_t count;
};

class TraceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    HostCallback = standin::HostCallbackEntry;
    std::snprintf(DataDirectory, sizeof DataDirectory, "%s\\", folder_.Text().c_str());
    testsupport::fs::create_directories(folder_.Native("ORVANTE"));
    TraceStartup();
    DriverTraceLevel = 15;
    DriverTraceToLogFile = 1;
    TraceByteLimit = 64;
    TraceFileLimit = 100;
    HostCalls().clear();
  }
  void TearDown() override {
    TraceShutdown();
    HostCallback = nullptr;
  }

  static std::vector<HostTraceCall> &HostCalls() {
    static std::vector<HostTraceCall> calls;
    return calls;
  }
  static void ORV_CDECL RecordHostTrace(const char *text, const void *data, int32_t count) {
    HostCalls().push_back({text, data, count});
  }

  std::string NativeTraceFile() const { return testsupport::NativePath(TraceFilePath()); }
  // Closes the file (so everything buffered is written) and reads it.
  std::string FileText() {
    CloseTraceFile();
    return testsupport::ReadFile(NativeTraceFile());
  }

  testsupport::TempFolder folder_;
};
