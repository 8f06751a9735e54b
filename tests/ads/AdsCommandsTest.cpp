// The four ADS commands: their exact frames on the wire, what they return and
// store, and their answers while the port has no connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AdsCommands.h"
#include "AdsTestSupport.h"
#include "AmsTcp.h"
#include "Statistics.h"

using namespace adstest;

namespace {

// Low byte first, and bits above 16 are dropped, so Le32 can pass its upper half without masking.
// 0x4020 becomes 20 40.
void Le16(std::vector<uint8_t> &out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(std::vector<uint8_t> &out, uint32_t v) {
  Le16(out, v & 0xFFFF);
  Le16(out, v >> 16);
}

// The frame a request must put on the wire, written out field by field.
std::vector<uint8_t> ExpectedFrame(uint16_t commandId, uint32_t invokeId,
                                   const std::vector<uint8_t> &payload) {
  // The first two bytes are the reserved part of the AMS/TCP header. The length after them counts
  // the 32-byte AMS header and the payload, but not these first 6 bytes: a Read request with 12
  // payload bytes announces 44 and is 50 bytes long.
  std::vector<uint8_t> f = {0, 0};
  Le32(f, 32 + static_cast<uint32_t>(payload.size()));
  f.insert(f.end(), kTargetNetId, kTargetNetId + 6);
  Le16(f, kTargetAmsPort);
  f.insert(f.end(), kLocalNetId, kLocalNetId + 6);
  Le16(f, kLocalAmsPort);
  Le16(f, commandId);
  // State flags of a request. They differ from the flags of an answer, so a swapped direction
  // shows in the comparison.
  Le16(f, 0x0004);
  Le32(f, static_cast<uint32_t>(payload.size()));
  // The error field of the AMS header, which a request leaves at zero.
  Le32(f, 0);
  Le32(f, invokeId);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Builds a payload from 32-bit little-endian words followed by raw bytes. {0x4020, 20, 8} gives
// the 12 bytes of group, offset and length; `tail` is for data that is not made of words.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, std::vector<uint8_t> tail = {}) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) Le32(out, w);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Members are destroyed in reverse order, so port_ goes first and ends its receive thread while
// the simulator still exists. Keep sim_ declared above port_.
class AdsCommandsTest : public ::testing::Test {
 protected:
  void Connect(plcsim::SimulatorConfig config = {}) {
    sim_ = StartSimulator(config);
    port_.ConnectTo(sim_->Port());
  }
  PortContext *P() { return port_.Port(); }
  UnitContext *U() { return port_.Unit(0); }

  std::unique_ptr<plcsim::PlcSimulator> sim_;
  TestPort port_;
};

// The port is fresh, so the four calls get invoke ids 1 to 4. Adding or reordering a call here
// shifts the ids of the expected frames below.
TEST_F(AdsCommandsTest, EveryCommandPutsItsExactFrameOnTheWire) {
  Connect();
  sim_->WriteMemory(0x4020, 20, {1, 2, 3, 4, 5, 6, 7, 8});
  uint8_t read[8] = {};
  const uint8_t written[3] = {0xA1, 0xB2, 0xC3};
  // A sum read answers with a 4-byte result for each entry and then the data, so one entry of 2
  // bytes needs 6.
  uint8_t sum[4 + 2] = {};
  const std::vector<uint8_t> sumEntry = Words({0x4020, 20, 2});

  EXPECT_TRUE(GetAdsDeviceInfo(P(), U()));
  EXPECT_EQ(AdsSyncReadRequest(P(), U(), 0x4020, 20, 8, read), 0);
  EXPECT_EQ(AdsSyncWriteRequest(P(), U(), 0xF030, 7, 3, written), 0);
  // For a sum command the index offset carries the number of entries, here 1. The write length 12
  // is one entry of three words.
  EXPECT_EQ(AdsSyncReadWriteRequest(P(), U(), kSumReadIndexGroup, 1, 6, sum, 12, sumEntry.data()), 0);

  const std::vector<std::vector<uint8_t>> expected = {
      ExpectedFrame(1, 1, {}),
      ExpectedFrame(2, 2, Words({0x4020, 20, 8})),
      ExpectedFrame(3, 3, Words({0xF030, 7, 3}, {0xA1, 0xB2, 0xC3})),
      ExpectedFrame(9, 4, Words({0xF080, 1, 6, 12}, sumEntry)),
  };
  // The size is asserted before the loop, because the loop indexes both lists.
  const auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(requests[i].RawFrame, expected[i]) << "request " << i;

  EXPECT_EQ(std::vector<uint8_t>(read, read + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(sim_->ReadMemory(0xF030, 7, 3), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3}));
  EXPECT_EQ(std::vector<uint8_t>(sum, sum + 6), (std::vector<uint8_t>{0, 0, 0, 0, 1, 2}));
}

// The response holds two 4-byte results plus 2 and 4 data bytes, 14 in all; the request holds two
// entries of 12 bytes, 24 in all.
TEST_F(AdsCommandsTest, SumReadOfTwoSubReadsAsksForFourteenBytes) {
  Connect();
  sim_->WriteMemory(0x4020, 0, {0x11, 0x22});
  sim_->WriteMemory(0xF020, 4, {0x33, 0x44, 0x55, 0x66});
  const std::vector<uint8_t> entries = Words({0x4020, 0, 2, 0xF020, 4, 4});
  uint8_t response[14] = {};
  ASSERT_EQ(AdsSyncReadWriteRequest(P(), U(), kSumReadIndexGroup, 2, 14, response, 24, entries.data()), 0);
  const auto r = sim_->Requests().at(0);
  EXPECT_EQ(r.IndexOffset, 2u);
  EXPECT_EQ(r.ReadLength, 14u);
  EXPECT_EQ(r.WriteLength, 24u);
  ASSERT_EQ(r.SumEntries.size(), 2u);
  // Both results come first, then the data in entry order without gaps: eight zero bytes, two
  // bytes from 0x4020, four from 0xF020.
  EXPECT_EQ(std::vector<uint8_t>(response, response + 14),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
}

// Entries first, then the data in entry order; one result per write back; the
// exchange is a write, so it leaves "Phys read time (ms)" alone.
TEST_F(AdsCommandsTest, SumWriteCarriesEntriesThenDataAndReturnsOneResultPerWrite) {
  Connect();
  // A marker value, so that an update by the exchange would show at the end of the test.
  StatSet(P(), kStatPhysReadTime, 123456);
  // Three entries of 12 bytes and 2 + 3 + 1 data bytes make 42, the write length in the expected
  // frame. The third entry uses offset 70000, which the simulator refuses.
  const std::vector<uint8_t> request =
      Words({0x4020, 0, 2, 0xF030, 4, 3, 0x4020, 70000, 1}, {1, 2, 3, 4, 5, 6});
  uint8_t results[12] = {};
  ASSERT_EQ(
      AdsSyncSumWriteRequest(P(), U(), 3, results, static_cast<uint32_t>(request.size()), request.data()), 0);
  const auto r = sim_->Requests().at(0);
  EXPECT_EQ(r.RawFrame, ExpectedFrame(9, 1, Words({0xF081, 3, 12, 42}, request)));
  // A refused sub-write shows only in its own result. The call itself still returned 0, and the
  // two other writes reached memory, so callers have to look at each result.
  EXPECT_EQ(std::vector<uint8_t>(results, results + 12), Words({0, 0, plcsim::kAdsInvalidIndexOffset}));
  EXPECT_EQ(sim_->ReadMemory(0x4020, 0, 2), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(sim_->ReadMemory(0xF030, 4, 3), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(port_.Stat(kStatPhysReadTime), 123456u);
}

// A name of exactly 16 characters leaves no zero byte among them, so the terminator has to come
// from the code that stores the name.
TEST_F(AdsCommandsTest, DeviceInfoWithSixteenCharacterNameIsStoredTerminated) {
  plcsim::SimulatorConfig config;
  config.Version = 7;
  config.Revision = 2;
  config.Build = 4024;
  config.DeviceName = "ABCDEFGHIJKLMNOP";
  Connect(config);
  std::memset(U()->DeviceName, 'x', 16);  // left from an earlier read
  // Taken before the call, so that only trace lines written after this point are counted.
  const size_t traceStart = TraceSize();
  ASSERT_TRUE(GetAdsDeviceInfo(P(), U()));
  EXPECT_EQ(U()->adsVersion.version, 7);
  EXPECT_EQ(U()->adsVersion.revision, 2);
  EXPECT_EQ(U()->adsVersion.build, 4024);
  EXPECT_STREQ(U()->DeviceName, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(CountTraceLines("GetAdsDeviceInfo: Result: Ok, adsVersion.version: 7, adsVersion.revision: 2, "
                            "adsVersion.build: 4024",
                            traceStart),
            1);
}

TEST_F(AdsCommandsTest, FailedDeviceInfoClearsVersionAndName) {
  Connect();
  // A successful read comes first, so the failing one meets fields that have already been filled
  // in.
  ASSERT_TRUE(GetAdsDeviceInfo(P(), U()));
  plcsim::Fault fault;
  fault.AdsError = 1793;
  // The fault is queued after the first exchange, so it is the second device info request that
  // gets the ADS error.
  sim_->QueueFault(fault);
  const size_t traceStart = TraceSize();
  EXPECT_FALSE(GetAdsDeviceInfo(P(), U()));
  EXPECT_EQ(U()->adsVersion.version, 0);
  EXPECT_EQ(U()->adsVersion.revision, 0);
  EXPECT_EQ(U()->adsVersion.build, 0);
  EXPECT_EQ(U()->DeviceName[0], 0);
  EXPECT_EQ(
      CountTraceLines("GetAdsDeviceInfo: Result: Failed, adsVersion.version: 0, adsVersion.revision: 0, "
                      "adsVersion.build: 0",
                      traceStart),
      1);
}

TEST_F(AdsCommandsTest, WithoutConnectionEveryCommandIsAbortedAndOnlyReadsAreTimed) {
  TestPort &port = port_;  // never connected
  const uint32_t untouched = 123456;
  StatSet(port.Port(), kStatPhysReadTime, untouched);
  uint8_t buffer[16] = {};
  EXPECT_EQ(AdsSyncWriteRequest(P(), U(), 0x4020, 0, 4, buffer), kAdsErrAborted);
  // 13 bytes are one 12-byte entry and one data byte. The same 16-byte buffer serves as request
  // and response.
  EXPECT_EQ(AdsSyncSumWriteRequest(P(), U(), 1, buffer, 13, buffer), kAdsErrAborted);
  EXPECT_EQ(port.Stat(kStatPhysReadTime), untouched);

  EXPECT_EQ(AdsSyncReadRequest(P(), U(), 0x4020, 0, 4, buffer), kAdsErrAborted);
  // A read stores its elapsed time even when it is aborted. That time is far below the marker, so
  // a smaller value proves the store; the marker is then set again for the read-write check.
  EXPECT_LT(port.Stat(kStatPhysReadTime), untouched);
  StatSet(port.Port(), kStatPhysReadTime, untouched);
  EXPECT_EQ(AdsSyncReadWriteRequest(P(), U(), kSumReadIndexGroup, 1, 6, buffer, 12, buffer), kAdsErrAborted);
  EXPECT_LT(port.Stat(kStatPhysReadTime), untouched);
  EXPECT_FALSE(GetAdsDeviceInfo(P(), U()));
  // Aborted commands must not count as sent packets.
  EXPECT_EQ(port.Stat(kStatTxPackets), 0u);
}

}  // namespace
