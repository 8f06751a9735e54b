// The dispatcher: every command code's outcome with and without an open port,
// and the answers written by the dispatcher itself.
#include <set>
#include <stdexcept>

#include "DriverTestSupport.h"
#include "HostFixture.h"
#include "PortContext.h"
#include "UnitContext.h"

namespace {

using testsupport::FakePort;

// Default index of Run and the number handed to FakePort, so a request meets the fake port unless
// a test passes another index.
constexpr int kPort = 3;

// Codes answered before the port test, and codes the dispatcher hands to other parts.
const std::set<int> kBeforePortTest = {0, 1, 13, 16, 18, 19, 22, 36};
// CommandsOfAnOpenPort skips these because the dispatcher alone does not fix their outcome. A
// newly handed-on code has to be added here, or that test expects it to end with kErrNotSupported.
const std::set<int> kRouted = {3, 4, 5, 7, 10, 11, 12, 17, 20, 21};

class DispatchTest : public HostFixture {
 protected:
  // The result fields as a caller might leave them: the dispatcher clears them.
  static void Dirty(Request &r) {
    // Three different non-zero marks show a field that was left untouched, since ExpectHeld wants
    // 0 in all three.
    r.dcb.DriverError = 77;
    r.dcb.HostStatus = 5;
    r.dcb.HostStatus2 = 6;
  }
  // The marks are set after the inputs and right before Driver runs, so a zero found afterwards
  // was written during the call.
  static void Run(Request &r, int cmd, int portIndex = kPort) {
    r.dcb.Cmd = static_cast<int8_t>(cmd);
    r.dcb.PortIndex = static_cast<int16_t>(portIndex);
    Dirty(r);
    Driver(&r.dcb);
  }
  // The completion count is static, so a test that sends several requests has to call
  // Request::Reset before each one, or the count of exactly 1 fails.
  static void ExpectCompleted(const Request &r, int32_t error) {
    EXPECT_EQ(+r.dcb.DriverError, error);
    EXPECT_EQ(+r.dcb.HostStatus, error == 0 ? kHostStatusOk : kHostStatusFailed);
    EXPECT_EQ(+r.dcb.HostStatus2, 0);
    EXPECT_EQ(+r.dcb.Busy, 0);
    EXPECT_EQ(Request::completions, 1);
  }
  // No completion has run and the result fields are cleared; only Busy differs, 1 for an accepted
  // command and 0 for command 8.
  static void ExpectHeld(const Request &r, uint8_t busy) {
    EXPECT_EQ(+r.dcb.Busy, busy);
    EXPECT_EQ(+r.dcb.DriverError, 0);
    EXPECT_EQ(+r.dcb.HostStatus, 0);
    EXPECT_EQ(+r.dcb.HostStatus2, 0);
    EXPECT_EQ(Request::completions, 0);
  }
};

TEST_F(DispatchTest, PortCommandsWithoutAnOpenPortEndWith18) {
  // No FakePort exists in this test, so index 7 must end like -1, 256 and 300. With 8 codes
  // skipped, the loops send 4 * 248 = 992 requests.
  for (int portIndex : {-1, 256, 300, 7}) {
    for (int cmd = -128; cmd < 128; ++cmd) {
      if (kBeforePortTest.count(cmd) != 0) continue;
      SCOPED_TRACE("cmd " + std::to_string(cmd) + " port " + std::to_string(portIndex));
      Request::Reset();
      Request r;
      Run(r, cmd, portIndex);
      ExpectCompleted(r, kErrBadPort);
    }
  }
}

TEST_F(DispatchTest, AcceptedCommandsReturnBusyEvenForABadPort) {
  for (int cmd : {19, 22, 36}) {
    SCOPED_TRACE(cmd);
    Request::Reset();
    Request r;
    Run(r, cmd, 300);
    ExpectHeld(r, 1);
  }
}

TEST_F(DispatchTest, CommandsOfAnOpenPort) {
  FakePort port(kPort);
  for (int cmd = -128; cmd < 128; ++cmd) {
    // 9, 14 and 15 belong to neither set but do not fit the plain outcomes below either; 9 and 14
    // are tried without a data area further down.
    if (kBeforePortTest.count(cmd) != 0 || kRouted.count(cmd) != 0 || cmd == 9 || cmd == 14 || cmd == 15)
      continue;
    SCOPED_TRACE("cmd " + std::to_string(cmd));
    Request::Reset();
    Request r;
    r.dcb.RequestTime = 0xFFFFFF00u;  // replaced by the stamp at entry
    Run(r, cmd);
    if (cmd == 8) {
      ExpectHeld(r, 0);
    } else if (cmd == 35) {
      ExpectHeld(r, 1);
    } else {
      // Of the codes that reach this line, 2 and 30 succeed and the rest are refused: 6, for
      // example, ends with kErrNotSupported.
      ExpectCompleted(r, cmd == 2 || cmd == 30 ? kErrNone : kErrNotSupported);
      EXPECT_LT(+r.dcb.RequestTime, 600000u);  // elapsed since the entry stamp
    }
    if (cmd == 30) {
      EXPECT_EQ(r.Word(0), 1);
    }
  }
}

struct BlockSizeCase {
  int16_t width, first, second, third;
  int32_t error;
};

TEST_F(DispatchTest, BlockSizesForABitWidth) {
  FakePort port(kPort);
  // The first word repeats the width; the other two are 1920 / width, cut towards zero: 1920 / 7
  // gives 274 and 1920 / -16 gives -120. Width 0 is refused and all three words are 0.
  const BlockSizeCase cases[] = {{16, 16, 120, 120, 0},     {1, 1, 1920, 1920, 0},
                                 {7, 7, 274, 274, 0},       {32, 32, 60, 60, 0},
                                 {-16, -16, -120, -120, 0}, {0, 0, 0, 0, kErrNotSupported}};
  for (const BlockSizeCase &c : cases) {
    SCOPED_TRACE(c.width);
    Request::Reset();
    Request r;
    // A word that is not written stays 0xEEEE, so the zeros expected for width 0 must really have
    // been stored.
    std::memset(r.data, 0xEE, sizeof r.data);
    r.dcb.BitWidth = c.width;
    Run(r, kCmdBlockSizes);
    ExpectCompleted(r, c.error);
    EXPECT_EQ(r.Word(0), c.first);
    EXPECT_EQ(r.Word(1), c.second);
    EXPECT_EQ(r.Word(2), c.third);
  }
}

TEST_F(DispatchTest, DataAreaCommandsWithoutDataAreaAreRefused) {
  // With the port open and a usable width set below, neither a bad port nor width 0 can be the
  // reason for the refusal; only the null data area is left.
  FakePort port(kPort);
  for (int cmd : {0, 9, 13, 14, 16, 30}) {
    SCOPED_TRACE(cmd);
    Request::Reset();
    Request r;
    r.dcb.DataArea = nullptr;
    r.dcb.BitWidth = 16;
    Run(r, cmd);
    ExpectCompleted(r, kErrNotSupported);
  }
  EXPECT_EQ(HostCallback, standin::HostCallbackEntry);  // command 0 changed nothing
}

TEST_F(DispatchTest, InitialiseTakesTheHostCallback) {
  // SetUp has already stored the callback, so it is cleared first; otherwise the last check would
  // pass without the command doing anything.
  HostCallback = nullptr;
  Request r;
  const HostCallbackFn callback = standin::HostCallbackEntry;
  std::memcpy(r.data, &callback, sizeof callback);
  Run(r, kCmdInitialise, -1);
  ExpectCompleted(r, kErrNone);
  EXPECT_EQ(HostCallback, standin::HostCallbackEntry);
}

TEST_F(DispatchTest, EmptyText) {
  Request r;
  // Two marks show that just the first byte is set to 0 and the next one is kept.
  r.data[0] = 'x';
  r.data[1] = 'y';
  Run(r, kCmdEmptyText, 999);
  ExpectCompleted(r, kErrNone);
  EXPECT_EQ(r.data[0], 0);
  EXPECT_EQ(r.data[1], 'y');
}

// Writes the lowest byte first: 10000 is 0x2710, so offset 22 gets 0x10 and 23 gets 0x27. The
// vector must already reach offset + width.
void PutLe(std::vector<uint8_t> &bytes, size_t offset, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST_F(DispatchTest, DriverInfoRecordByteByByte) {
  Request r;
  Run(r, kCmdDriverInfo, -1);
  ExpectCompleted(r, kErrNone);
  const uint8_t *info = nullptr;
  // The data area receives the record's address, not its bytes, so the pointer is checked before
  // 128 bytes are read through it.
  std::memcpy(&info, r.data, sizeof info);
  ASSERT_EQ(info, reinterpret_cast<const uint8_t *>(&DriverInfo));

  // Bytes not filled in below stay 0 and are compared as well, so a value in a gap between fields
  // fails the test.
  std::vector<uint8_t> expected(128, 0);
  PutLe(expected, 0, 2, 2);
  PutLe(expected, 2, static_cast<uint32_t>(kPortContextAllocSize), 2);
  PutLe(expected, 6, 560, 2);
  PutLe(expected, 10, 256, 2);
  PutLe(expected, 12, 30, 2);
  PutLe(expected, 14, 256, 2);
  PutLe(expected, 20, 20, 2);
  PutLe(expected, 22, 10000, 2);
  PutLe(expected, 28, 30000, 4);
  const char description[] = "ORVANTE Driver v1.00.00.00004 ";
  std::memcpy(&expected[32], description, sizeof description - 1);
  std::memcpy(&expected[96], "ORVANTE", 7);
  EXPECT_EQ(std::vector<uint8_t>(info, info + 128), expected);
  EXPECT_STREQ(DriverName(), "ORVANTE");
}

TEST_F(DispatchTest, StatisticsWithAndWithoutReset) {
  FakePort port(kPort);
  for (int16_t reset : {0, 1}) {
    SCOPED_TRACE(reset);
    uint8_t *block = reinterpret_cast<uint8_t *>(&port->Statistics);
    // The first 96 bytes become 1 to 96, none of them 0, so clearing any of them shows.
    for (size_t i = 0; i < sizeof(StatisticsBlock); ++i) block[i] = static_cast<uint8_t>(i + 1);
    const std::vector<uint8_t> before(block, block + sizeof(StatisticsBlock));
    Request::Reset();
    Request r;
    r.dcb.UnitIndex = reset;
    Run(r, kCmdStatistics);
    ExpectCompleted(r, kErrNone);
    // The answer holds the old values even with reset 1, so the copy has to be taken before the
    // block is cleared.
    EXPECT_EQ(std::vector<uint8_t>(r.data, r.data + sizeof(StatisticsBlock)), before);
    std::vector<uint8_t> after = before;
    if (reset != 0) std::fill(after.begin(), after.begin() + 96, 0);
    EXPECT_EQ(std::vector<uint8_t>(block, block + sizeof(StatisticsBlock)), after);
  }
}

int g_traceCalls = 0;
void ORV_CDECL HostTraceFunction(const char *, const void *, int32_t) {
  ++g_traceCalls;
}

TEST_F(DispatchTest, HostTraceFunctionTakesTheLowByteAsMode) {
  FakePort port(kPort);
  Request r;
  // 258 is 0x0102, and its low byte gives mode 2.
  r.dcb.UnitIndex = 258;
  r.dcb.Completion = reinterpret_cast<DcbCompletionFn>(reinterpret_cast<void (*)()>(&HostTraceFunction));
  Run(r, kCmdHostTrace);
  EXPECT_EQ(port->HostTraceMode, 2);
  EXPECT_EQ(port->HostTraceCallback, &HostTraceFunction);
  EXPECT_EQ(+r.dcb.Busy, 0);
  EXPECT_EQ(+r.dcb.DriverError, 0);
  EXPECT_EQ(g_traceCalls, 0);  // the function is stored, not called as a completion
}

}  // namespace

namespace {

int g_throwingCalls = 0;
int32_t ORV_CDECL ThrowingCompletion(DCB *) {
  // Counted before the throw, so a second answer would show even if its exception were caught too.
  ++g_throwingCalls;
  throw std::runtime_error("completion failed");
}

// An exception from inside a command stops at the export, and a record that was
// already handed back is not answered a second time.
TEST_F(DispatchTest, ExceptionDoesNotCrossTheExportNorAnswerTwice) {
  FakePort port(kPort);
  for (int cmd : {2, 9, 30, 6}) {
    SCOPED_TRACE(cmd);
    g_throwingCalls = 0;
    Request r;
    r.dcb.BitWidth = 8;
    r.dcb.Completion = ThrowingCompletion;
    EXPECT_NO_THROW(Run(r, cmd));
    EXPECT_EQ(g_throwingCalls, 1);
    EXPECT_EQ(+r.dcb.Busy, 0);
  }
}

}  // namespace
