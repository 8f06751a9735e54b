// The statistics block: command 14 with and without reset, the name table and
// the ten-second rate window.
#include "HostServices.h"
#include "PortsFixture.h"
#include "Statistics.h"

namespace porttests {
namespace {

// Fetches the statistics block through the host command as raw bytes and reads it at fixed
// offsets, so the layout is checked along with the values. Four words come first, then from byte
// 16 one 4-byte word per counter, then the name pointers. The fixture's port is placed in the
// table by hand without a connection thread or timer, so its counters move only when a test
// changes them.
constexpr int kIndex = 201;
// Taken from the structure because the alignment of the pointers decides where the names begin.
constexpr size_t kNames = offsetof(StatisticsBlock, Names);

class StatisticsTest : public PortsTest {
 protected:
  StatisticsTest() : manual_(kIndex, 1) { FillStatisticsNames(manual_.Port()); }

  std::vector<unsigned char> Fetch(int16_t reset) {
    // The buffer is larger than the block and filled with a marker, so a write past the end of the
    // block shows up.
    std::vector<unsigned char> block(300, 0xEE);
    EXPECT_EQ(host_.Statistics(manual_.Index(), reset, block.data()), 0);
    return block;
  }
  static uint32_t WordAt(const std::vector<unsigned char> &block, size_t offset) {
    // Copied rather than read through a cast pointer, which avoids alignment and aliasing trouble
    // in a byte buffer.
    uint32_t word;
    std::memcpy(&word, block.data() + offset, sizeof word);
    return word;
  }
  static const char *NameAt(const std::vector<unsigned char> &block, int k) {
    const char *name;
    std::memcpy(&name, block.data() + kNames + k * sizeof(const char *), sizeof name);
    return name;
  }

  ManualPort manual_;
};

TEST_F(StatisticsTest, NameTableHoldsTwentyNamesEndingInNineNa) {
  const char *expected[11] = {"DCB requests",
                              "Phys read time (ms)",
                              "Values per sec (R/W)",
                              "Requests per sec",
                              "Tx bytes",
                              "Rx bytes",
                              "Tx packets",
                              "Rx packets",
                              "Ok conn attempts",
                              "Failed conn attempts",
                              "Request timeouts"};
  for (int k = 0; k < kStatisticsCount; ++k) {
    // Indexes 11 to 19 are the nine unused names.
    EXPECT_STREQ(StatisticsNames[k], k < 11 ? expected[k] : "n/a") << k;
  }
}

TEST_F(StatisticsTest, Command14CopiesTheBlockAndResetsOnlyWhenAsked) {
  PortContext *port = manual_.Port();
  // This raises the first word of the block, while the request timeout counter below is a separate
  // value at 16 + 4 * k.
  StatAddTimeout(port);
  StatAdd(port, kStatRequestTimeouts, 1);
  StatAdd(port, kStatTxBytes, 1000);
  StatAdd(port, kStatTxBytes, 24);
  StatSet(port, kStatPhysReadTime, 7);
  const size_t blockSize = sizeof(StatisticsBlock);

  const auto kept = Fetch(0);
  EXPECT_EQ(WordAt(kept, 0), 1u);
  for (size_t offset = 4; offset < 16; offset += 4) EXPECT_EQ(WordAt(kept, offset), 0u);
  EXPECT_EQ(WordAt(kept, 16 + 4 * kStatRequestTimeouts), 1u);
  EXPECT_EQ(WordAt(kept, 16 + 4 * kStatTxBytes), 1024u);
  EXPECT_EQ(WordAt(kept, 16 + 4 * kStatPhysReadTime), 7u);
  for (int k = 0; k < kStatisticsCount; ++k) EXPECT_EQ(NameAt(kept, k), StatisticsNames[k]);
  EXPECT_EQ(kept[blockSize], 0xEE) << "nothing written behind the block";
  // A fetch without reset changes nothing, so a second one gives the same bytes.
  EXPECT_EQ(Fetch(0), kept);

  // The block is copied before it is cleared, so a fetch with reset still returns the old values
  // and the zeros appear in the one after. The names must survive the reset.
  const auto beforeReset = Fetch(1);
  EXPECT_EQ(beforeReset, kept);
  const auto afterReset = Fetch(1);
  for (size_t offset = 0; offset < kNames; offset += 4) EXPECT_EQ(WordAt(afterReset, offset), 0u) << offset;
  for (int k = 0; k < kStatisticsCount; ++k) EXPECT_EQ(NameAt(afterReset, k), StatisticsNames[k]);
}

// The divisor is always ten, not the time that passed: after 12 seconds 250 values give 25, not
// 20. The division drops the remainder, so 25 requests give 2.
TEST_F(StatisticsTest, RateWindowDividesByTenAfterTenSeconds) {
  PortContext *port = manual_.Port();
  port->RateWindowStart = HostTimeStamp();
  port->RequestCount = 25;
  port->ValueCount = 250;
  RunRateWindow(port);  // the window is still open
  EXPECT_EQ(port->Statistics.Values[kStatRequestsPerSec], 0u);
  EXPECT_EQ(port->RequestCount, 25u);

  standin::AdvanceHostClock(12000);
  RunRateWindow(port);
  EXPECT_EQ(port->Statistics.Values[kStatRequestsPerSec], 2u);
  EXPECT_EQ(port->Statistics.Values[kStatValuesPerSec], 25u);
  EXPECT_EQ(port->RequestCount, 0u);
  EXPECT_EQ(port->ValueCount, 0u);
  // The start has moved up to the current time, so a new window is open.
  EXPECT_LT(HostElapsedSince(port->RateWindowStart), 10000u);

  // Run while a window is open: the reset clears the counters of the block but must not restart
  // the window.
  const auto block = Fetch(1);  // the reset leaves the window alone
  EXPECT_EQ(WordAt(block, 16 + 4 * kStatRequestsPerSec), 2u);
  EXPECT_LT(HostElapsedSince(port->RateWindowStart), 10000u);
}

}  // namespace
}  // namespace porttests
