// Parsing of TraceLevel texts and reading the trace settings from the host's
// parameter file, for the driver and for a port.
#include "TraceFixture.h"

namespace {

// One input text and the mask the parser must return. The mask is unsigned, so a negative sum
// appears here as its 32-bit wrapped value: -10+8 is -2, expected as 4294967294.
struct LevelCase {
  std::string text;
  uint32_t mask;
};

class TraceLevelParse : public ::testing::TestWithParam<LevelCase> {};

TEST_P(TraceLevelParse, GivesTheSumOfLeadingNumbers) {
  EXPECT_EQ(ParseTraceLevel(GetParam().text.c_str()), GetParam().mask) << GetParam().text;
}

// Terms are added, not or-ed (1+1 gives 2), and a term without a leading number counts as 0. A
// first term of -1 decides the result whatever follows, while a later -1 is just added: 4+-1 gives
// 3. With 253 zeros the 7 is character 255 and counts; with 254 it is character 256 and is
// dropped.
INSTANTIATE_TEST_SUITE_P(Texts, TraceLevelParse,
                         ::testing::Values(LevelCase{"", 15}, LevelCase{"1+2+4", 7},
                                           LevelCase{"-1", 0x7FFFFFFF}, LevelCase{"-1+4", 0x7FFFFFFF},
                                           LevelCase{"1+1", 2}, LevelCase{"abc", 0}, LevelCase{"8+abc+2", 10},
                                           LevelCase{"256x+1", 257}, LevelCase{"4+-1", 3}, LevelCase{"+", 0},
                                           LevelCase{" 32 + 1", 33}, LevelCase{"99999999999", 0x7FFFFFFF},
                                           // Exactly -1 is everything; other negative numbers wrap.
                                           LevelCase{" -1", 0x7FFFFFFF}, LevelCase{"-10", 4294967286u},
                                           LevelCase{"-10+8", 4294967294u},
                                           // Only the first 255 characters count.
                                           LevelCase{std::string(253, '0') + "+7", 7},
                                           LevelCase{std::string(254, '0') + "+7", 0}));

// The fixture's SetUp resets level, file flag and limits before each test, so values read by one
// test do not reach the next.
class TraceSettingsTest : public TraceFixture {};

TEST_F(TraceSettingsTest, DefaultsWithoutKeys) {
  testsupport::UseParameterFile(folder_, "[ORVANTE]\n");
  // Both start away from their defaults, so the checks show that the read replaced them.
  DriverTraceLevel = 0;
  DriverTraceToLogFile = 1;
  ReadTraceSettings(nullptr);
  EXPECT_EQ(DriverTraceLevel, 15u);
  EXPECT_EQ(DriverTraceToLogFile, 0);
  EXPECT_EQ(TraceFileLimit, 100);
  EXPECT_EQ(TraceByteLimit, 64);
}

TEST_F(TraceSettingsTest, LimitsComeFromTheDriverSectionOnly) {
  testsupport::UseParameterFile(
      folder_,
      "[ORVANTE]\nTraceFileLimit=7\nTraceLimit=32\nTraceLevel=1+2\nTraceToLogFile=5\n"
      "[ORVANTE.PLC1]\nTraceByteLimit=99\nTraceFileLimit=9\nTraceLevel=256\n"
      "TraceToLogFile=0\n");
  ReadTraceSettings(nullptr);
  EXPECT_EQ(TraceFileLimit, 7);
  EXPECT_EQ(TraceByteLimit, 32);  // TraceLimit is the default of TraceByteLimit
  EXPECT_EQ(DriverTraceLevel, 3u);
  // Any nonzero value is stored as 1, here from 5.
  EXPECT_EQ(DriverTraceToLogFile, 1);

  // Index -1 keeps the record out of PortTable; the name selects the section [ORVANTE.PLC1].
  testsupport::FakePort port(-1, "PLC1");
  ReadTraceSettings(port.get());
  EXPECT_EQ(port->TraceLevel, 256u);
  EXPECT_EQ(port->TraceToLogFile, 0);
  EXPECT_EQ(TraceFileLimit, 7);
  EXPECT_EQ(TraceByteLimit, 32);
  EXPECT_EQ(DriverTraceLevel, 3u);  // the driver-wide pair is untouched
}

TEST_F(TraceSettingsTest, ByteLimitKeyWinsOverTraceLimit) {
  testsupport::UseParameterFile(folder_, "[ORVANTE]\nTraceLimit=32\nTraceByteLimit=10\n");
  ReadTraceSettings(nullptr);
  EXPECT_EQ(TraceByteLimit, 10);
}

TEST_F(TraceSettingsTest, ReadingSettingsClosesTheFile) {
  testsupport::UseParameterFile(folder_, "[ORVANTE]\nTraceLevel=8\nTraceToLogFile=1\n");
  // Written under the fixture's settings, level 15 with the file on, since the parameter file has
  // not been read yet.
  Trace(nullptr, 8, nullptr, 0, "before");
  ReadTraceSettings(nullptr);  // closes: everything so far is in the file
  // Reads the file directly, because FileText would close it itself and hide whether
  // ReadTraceSettings had.
  EXPECT_NE(testsupport::ReadFile(NativeTraceFile()).find("\tbefore\r\n"), std::string::npos);
  Trace(nullptr, 8, nullptr, 0, "after");
  EXPECT_NE(FileText().find("\tafter\r\n"), std::string::npos);
}

}  // namespace
