// Module start and stop: the driver-wide settings read from the host's
// parameter file, the trace folder, and the start and stop lines.
#include <gtest/gtest.h>

#include "CADSApp.h"
#include "DriverTestSupport.h"
#include "OrvanteVersion.h"
#include "Trace.h"

namespace {

// Start writes the parameter file and then runs InitInstance, so a test checks the settings it has
// just written. started_ records that an ExitInstance is still owed to TearDown; a test that stops
// the module itself has to clear it, or the module is stopped twice.
class ModuleTest : public ::testing::Test {
 protected:
  void Start(const std::string &orvanteSection, bool trailingBackslash = false) {
    data_ = folder_.Text() + (trailingBackslash ? "\\" : "");
    testsupport::UseParameterFile(folder_, "[NVEDIT]\nDATA=" + data_ + "\n[ORVANTE]\n" + orvanteSection);
    app_.InitInstance();
    started_ = true;
  }
  void TearDown() override {
    if (started_) app_.ExitInstance();
  }
  std::string TraceText() const {
    return testsupport::ReadFile(testsupport::NativePath(folder_.Text() + "\\ORVANTE\\ORVANTE.log"));
  }

  testsupport::TempFolder folder_;
  CADSApp app_;
  std::string data_;
  bool started_ = false;
};

TEST_F(ModuleTest, DataDirectoryGetsATrailingBackslashAndTheTraceFolder) {
  for (bool trailing : {false, true}) {
    SCOPED_TRACE(trailing);
    // The folder left by the first pass is removed, or the second pass would find it whatever
    // InitInstance did.
    testsupport::fs::remove_all(folder_.Native("ORVANTE"));
    Start("", trailing);
    EXPECT_EQ(std::string(DataDirectory), folder_.Text() + "\\");
    EXPECT_TRUE(testsupport::fs::is_directory(folder_.Native("ORVANTE")));
    app_.ExitInstance();
    started_ = false;
  }
}

TEST_F(ModuleTest, DefaultsWithoutKeys) {
  Start("");
  EXPECT_EQ(WatchTime, 30000);
  EXPECT_EQ(IgnoreStartupErrors, 0);
  // 15 contains bit 8, which is why the start line is also written when no level is configured.
  EXPECT_EQ(DriverTraceLevel, 15u);
  EXPECT_EQ(DriverTraceToLogFile, 0);
}

TEST_F(ModuleTest, ConfiguredValues) {
  Start("WatchTime=5000\nIgnoreStartupErrors=5\nTraceFileLimit=3\nTraceByteLimit=16\n");
  EXPECT_EQ(WatchTime, 5000);
  // The setting is kept as a flag: 5 is stored as 1.
  EXPECT_EQ(IgnoreStartupErrors, 1);
  EXPECT_EQ(TraceFileLimit, 3);
  EXPECT_EQ(TraceByteLimit, 16);
}

struct StartLineCase {
  const char *settings;
  bool written;
};

class ModuleStartLine : public ModuleTest, public ::testing::WithParamInterface<StartLineCase> {};

TEST_P(ModuleStartLine, WrittenOnlyWithLevel8AndTheLogFile) {
  Start(GetParam().settings);
  // Stopping before the log is read puts the stop line into the text; TearDown would be too late.
  app_.ExitInstance();
  started_ = false;
  const std::string text = TraceText();
  const bool hasStart = text.find("\tORVANTE\tInitInstance (driver startup), version " ORVANTE_VERSION
                                  "\r\n") != std::string::npos;
  const bool hasStop = text.find("\tORVANTE\tExitInstance (driver was shutdown)\r\n") != std::string::npos;
  EXPECT_EQ(hasStart, GetParam().written) << text;
  EXPECT_EQ(hasStop, GetParam().written) << text;
}

// The level is a bit mask, not a threshold: 15 and -1 contain bit 8, while 256 does not, although
// it is larger. With the log file off, level 8 writes nothing.
INSTANTIATE_TEST_SUITE_P(Settings, ModuleStartLine,
                         ::testing::Values(StartLineCase{"TraceLevel=8\nTraceToLogFile=1\n", true},
                                           StartLineCase{"TraceToLogFile=1\n", true},  // empty level: 15
                                           StartLineCase{"TraceLevel=256\nTraceToLogFile=1\n", false},
                                           StartLineCase{"TraceLevel=8\nTraceToLogFile=0\n", false},
                                           StartLineCase{"TraceLevel=-1\nTraceToLogFile=1\n", true}));

}  // namespace
