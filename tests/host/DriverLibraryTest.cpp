// The built driver library (ORVANTE.dll under Wine, the shared library
// natively) loaded through the stand-in host: module start and stop write their
// lines, and the dispatcher answers through the real export, checked at the
// record's byte offsets.
#include <gtest/gtest.h>

#include <cstring>

#include "DriverTestSupport.h"
#include "HostFixture.h"
#include "OrvanteVersion.h"

namespace {

// Copies the bytes instead of casting the pointer, because a field may lie at an odd offset, such
// as 41 or 45 in the 32-bit record, where a direct int16_t or int32_t read would be misaligned.
template <typename T>
T At(const DCB &dcb, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const uint8_t *>(&dcb) + offset, sizeof value);
  return value;
}

class DriverLibraryTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The file has to be in place before Load, since module start reads its settings from it;
    // level 8 and the log file are what the start and stop lines need.
    testsupport::UseParameterFile(
        folder_, "[NVEDIT]\nDATA=" + folder_.Text() + "\n[ORVANTE]\nTraceLevel=8\nTraceToLogFile=1\n");
    std::string error;
    ASSERT_TRUE(library_.Load(ORVANTE_LIBRARY_PATH, folder_.Native("Nerovis.INI"), &error)) << error;
    standin::SendInitialise(library_.Entry());
  }
  void Call(Request &r, int cmd, int portIndex) {
    // Resetting here, and not in each test, lets ExpectAnswered demand exactly one completion
    // after every Call.
    Request::Reset();
    r.dcb.Cmd = static_cast<int8_t>(cmd);
    r.dcb.PortIndex = static_cast<int16_t>(portIndex);
    library_.Call(&r.dcb);
  }
  static void ExpectAnswered(const Request &r, int32_t error) {
    EXPECT_EQ(At<uint8_t>(r.dcb, offsetof(DCB, Busy)), 0);
    EXPECT_EQ(At<int32_t>(r.dcb, offsetof(DCB, DriverError)), error);
    EXPECT_EQ(At<int16_t>(r.dcb, offsetof(DCB, HostStatus)), error == 0 ? 0 : 8200);
    EXPECT_EQ(Request::completions, 1);
  }
  std::string TraceText() const {
    return testsupport::ReadFile(testsupport::NativePath(folder_.Text() + "\\ORVANTE\\ORVANTE.log"));
  }

  // Members are destroyed in reverse order, so the library goes before the folder that holds its
  // parameter file and log.
  testsupport::TempFolder folder_;
  standin::DriverLibrary library_;
};

TEST_F(DriverLibraryTest, AnswersThroughTheExport) {
  // The record contains pointers, so these offsets hold for 4-byte pointers only.
  if (sizeof(void *) == 4) {
    EXPECT_EQ(offsetof(DCB, Busy), 12u);
    EXPECT_EQ(offsetof(DCB, HostStatus), 41u);
    EXPECT_EQ(offsetof(DCB, DriverError), 45u);
  }
  Request info;
  Call(info, kCmdDriverInfo, -1);
  ExpectAnswered(info, 0);
  const uint8_t *record = nullptr;
  std::memcpy(&record, info.data, sizeof record);
  ASSERT_NE(record, nullptr);
  // The sizes are copied from byte offsets 2 and 6 of the record, so a shifted layout fails here
  // even if both sides share the same header.
  uint16_t portSize = 0, unitSize = 0;
  std::memcpy(&portSize, record + 2, 2);
  std::memcpy(&unitSize, record + 6, 2);
  EXPECT_EQ(portSize, kPortContextAllocSize);
  EXPECT_EQ(unitSize, 560);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(record + 32)), "ORVANTE Driver v1.00.00.00004 ");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(record + 96)), "ORVANTE");

  Request text;
  text.data[0] = 'z';
  Call(text, kCmdEmptyText, -1);
  ExpectAnswered(text, 0);
  EXPECT_EQ(text.data[0], 0);

  for (int cmd : {2, 9, 30}) {
    SCOPED_TRACE(cmd);
    Request r;
    r.dcb.BitWidth = 16;
    Call(r, cmd, 0);  // no port is open in the loaded library
    ExpectAnswered(r, kErrBadPort);
  }
}

TEST_F(DriverLibraryTest, ModuleStartAndStopWriteTheirLines) {
  // The stop line is written while the library unloads, so the log is read only afterwards.
  library_.Unload();
  const std::string text = TraceText();
  EXPECT_NE(text.find("\tORVANTE\tInitInstance (driver startup), version " ORVANTE_VERSION "\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\tORVANTE\tExitInstance (driver was shutdown)\r\n"), std::string::npos) << text;
}

}  // namespace
